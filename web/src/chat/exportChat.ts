// A chat as Markdown, for a file of its own: the title, when it was
// exported, then each turn of the chosen branch with its time and, for
// answers, the provider and model that wrote it.

import { splitQuestion } from './attachments';
import type { Turn } from './request';

const when = (at: string | undefined) => {
  if (!at) return null;
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? null : d.toISOString().slice(0, 16).replace('T', ' ');
};

export function chatMarkdown(
  title: string,
  turns: readonly (Turn & { id: string })[],
  exportedAt: Date,
): string {
  const parts = [`# ${title}`, `Exported ${when(exportedAt.toISOString())} UTC`];
  for (const t of turns) {
    const time = when(t.createdAt);
    if (t.role === 'user') {
      const { question, files } = splitQuestion(t.text);
      parts.push(`## You${time ? ` · ${time}` : ''}`, question);
      if (files.length) parts.push(`Attached: ${files.map((f) => f.name).join(', ')}`);
    } else {
      const by = [t.provider, t.model].filter(Boolean).join(' · ');
      const label = t.summary ? 'Summary' : 'Assistant';
      parts.push(`## ${label}${by ? ` (${by})` : ''}${time ? ` · ${time}` : ''}`, t.text);
    }
  }
  return `${parts.join('\n\n')}\n`;
}

/** The file name offered for a chat's export. */
export function exportFileName(title: string): string {
  const name =
    title
      .replace(/[\\/:*?"<>|]+/g, ' ')
      // Control characters too.
      .replace(/\p{Cc}+/gu, ' ')
      .replace(/\s+/g, ' ')
      .trim() || 'Chat';
  return `${name.slice(0, 80)}.md`;
}
