// How a request to the model is put together: the system prompt (the
// active skill's, else the project's, else the project's file context), the
// chat's earlier turns that fit, and the new question.

import type { ChatMessage, ContentPart } from '../bridge/commands';
import { INTEGRITY_FAILED, NOT_AVAILABLE } from '../crypto';
import { formatSize } from '../lib/format';
import { CONTEXT_WARNING_FRACTION, contextLimit, estimateTokens } from '../data/catalogue';
import type { ProjectFileRef } from '../data/projects';
import { answerMessages, type AssistantToolCall } from '../services/toolCalls';

export interface Turn {
  role: string;
  text: string;
  /** The answer is the chat's summary: the model's context starts from it. */
  summary?: boolean;
  /** When it was written, and (answers) by which provider and model. */
  createdAt?: string;
  provider?: string | null;
  model?: string | null;
  /** The tool calls an answer made while it was written. */
  tools?: readonly AssistantToolCall[];
}

/**
 * What the model sees of a chat: its last summary (null without one) and
 * the turns after it. The turns before a summary stay in the chat but are
 * no longer sent.
 */
export function contextOf<T extends Turn>(
  turns: readonly T[],
): { summary: string | null; turns: T[] } {
  for (let i = turns.length - 1; i >= 0; i--) {
    if (turns[i]!.summary) return { summary: turns[i]!.text, turns: turns.slice(i + 1) };
  }
  return { summary: null, turns: [...turns] };
}

export const SUMMARY_HEADING = 'Summary of the conversation so far:';

/** The system prompt with the chat's summary after it. */
function withSummary(systemPrompt: string | null, summary: string | null): string | null {
  if (!summary) return systemPrompt;
  const context = `${SUMMARY_HEADING}\n${summary}`;
  return systemPrompt ? `${systemPrompt}\n\n${context}` : context;
}

/** The skill's prompt, else the project's, else the project's file context. */
export function chooseSystemPrompt(
  skillPrompt: string | null | undefined,
  project: { system_prompt?: string | null } | null | undefined,
  fileContext: () => Promise<string>,
): Promise<string | null> {
  if (skillPrompt) return Promise.resolve(skillPrompt);
  if (!project) return Promise.resolve(null);
  if (project.system_prompt) return Promise.resolve(project.system_prompt);
  return fileContext().then((c) => c || null);
}

const UNREADABLE = new Set([NOT_AVAILABLE, INTEGRITY_FAILED]);

/**
 * The request's messages: the system prompt (with the chat's last summary
 * after it), then as many of the turns since the summary as fit, newest
 * first back to the oldest, within 85 % of the model's context limit (the
 * system prompt and the question count first), then the question. The
 * earlier turns start with a user turn; turns that could not be read on
 * this device are left out. An answer that used tools is told with its
 * calls and what they gave: as tool blocks when the request offers tools
 * (`withTools`), else written into its text.
 */
export function buildMessages(
  prompt: string | null,
  chat: readonly Turn[],
  question: string,
  model: string | null | undefined,
  images: readonly ContentPart[] = [],
  withTools = false,
): ChatMessage[] {
  const context = contextOf(chat);
  const systemPrompt = withSummary(prompt, context.summary);
  const history = context.turns;
  const budget = Math.floor(contextLimit(model) * CONTEXT_WARNING_FRACTION);
  let used = estimateTokens(question) + (systemPrompt ? estimateTokens(systemPrompt) : 0);
  const earlier: ChatMessage[] = [];
  for (let i = history.length - 1; i >= 0; i--) {
    const turn = history[i]!;
    if (turn.role !== 'user' && turn.role !== 'assistant') continue;
    if (UNREADABLE.has(turn.text)) continue;
    const calls = turn.role === 'assistant' ? (turn.tools ?? []) : [];
    if (!turn.text.trim() && !calls.length) continue;
    const told = calls.length
      ? answerMessages(turn.text, calls, withTools)
      : [{ role: turn.role, content: turn.text }];
    const cost = told.reduce(
      (n, m) =>
        n + estimateTokens(typeof m.content === 'string' ? m.content : JSON.stringify(m.content)),
      0,
    );
    if (used + cost > budget) break;
    used += cost;
    earlier.unshift(...told);
  }
  // A cut through an answer's tool rounds must not leave results first.
  const results = (m: ChatMessage) =>
    Array.isArray(m.content) && m.content.some((p) => p.type === 'tool_result');
  while (earlier.length && (earlier[0]!.role !== 'user' || results(earlier[0]!))) earlier.shift();
  return [
    ...(systemPrompt ? [{ role: 'system', content: systemPrompt }] : []),
    ...earlier,
    {
      role: 'user',
      content: images.length ? [{ type: 'text', text: question }, ...images] : question,
    },
  ];
}

export type ProjectFile = ProjectFileRef;

const TEXT_TYPES = new Set(['text/plain', 'text/markdown', 'text/csv', 'application/json']);
export const FILE_CONTEXT_LIMIT = 50_000;

/**
 * The project's reference files as a system prompt: text files inline up to
 * 50,000 characters in total, every other file (and every text file past
 * the limit) listed by name. Never fails: a file that cannot be read is
 * listed as such.
 */
export async function projectFileContext(
  files: readonly ProjectFile[],
  download: (storagePath: string) => Promise<string>,
): Promise<string> {
  if (!files.length) return '';
  const parts = ['Project files available for reference:\n'];
  let taken = 0;
  for (const f of files) {
    const size = formatSize(f.size_bytes ?? 0);
    if (f.mime_type && TEXT_TYPES.has(f.mime_type) && taken < FILE_CONTEXT_LIMIT) {
      try {
        const text = (await download(f.storage_path)).slice(0, FILE_CONTEXT_LIMIT - taken);
        if (text) {
          taken += text.length;
          parts.push(`--- ${f.filename} ---\n${text}\n`);
        }
      } catch {
        parts.push(`- ${f.filename} (${size}, could not load)`);
      }
    } else {
      parts.push(`- ${f.filename} (${f.mime_type ?? 'unknown'}, ${size})`);
    }
  }
  return parts.join('\n');
}

export const SUMMARISE_INSTRUCTION =
  'Summarise the following conversation concisely, preserving key decisions, questions, and context needed to continue the discussion. Output ONLY the summary, no preamble.';

/** The stored question of a summary; the model is asked `summarisePrompt`. */
export const SUMMARY_QUESTION = 'Summarise the conversation so far.';

/**
 * The summarise request for a chat: what the model sees of it (the last
 * summary and every turn since), or null when that is fewer than 4 messages.
 */
export function summarisePrompt(turns: readonly Turn[]): string | null {
  const context = contextOf(turns);
  const seen = [
    ...(context.summary ? [{ role: 'summary', text: context.summary }] : []),
    ...context.turns.filter((t) => t.text.trim() && !UNREADABLE.has(t.text)),
  ];
  if (seen.length < 4) return null;
  const body = seen.map((t) => `${t.role}: ${t.text}`).join('\n\n');
  return `${SUMMARISE_INSTRUCTION}\n\n${body}`;
}
