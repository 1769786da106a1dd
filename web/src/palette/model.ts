// The command palette's rules that need no React: what an item is, how
// named things match what is typed, how the sections are put together, and
// how the keyboard moves through the rows.

import type { LocalHit } from '../data/localCopy';

/** Something the palette can open or do. */
export type PaletteItem =
  | { kind: 'action'; id: string; label: string; keys?: string }
  | { kind: 'view'; id: string; label: string }
  | { kind: 'settings'; section: string; label: string }
  | { kind: 'chat'; chatId: string; label: string; team: boolean; when: string | null }
  | { kind: 'person'; userId: string; label: string; detail: string }
  | { kind: 'project'; projectId: string; label: string }
  | { kind: 'message'; hit: LocalHit; label: string; detail: string };

export type NamedItem = Exclude<PaletteItem, { kind: 'message' }>;

export interface PaletteSection {
  id: 'go' | 'chats' | 'people' | 'projects' | 'messages';
  items: PaletteItem[];
}

/** Folds case and accents: "Zürich" and "zurich" are the same. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/**
 * How well a name matches what was typed (higher is better; 0: not at all):
 * every typed word must be in it; the name starting with the text is best,
 * then words starting with the typed words, then anywhere.
 */
export function matchScore(label: string, query: string): number {
  const q = fold(query).trim();
  if (!q) return 1;
  const name = fold(label);
  if (name === q) return 100;
  if (name.startsWith(q)) return 80;
  const words = q.split(/\s+/);
  let score = 0;
  for (const w of words) {
    const at = name.indexOf(w);
    if (at < 0) return 0;
    const wordStart = at === 0 || /[^\p{L}\p{N}]/u.test(name[at - 1]!);
    score += wordStart ? 20 : 5;
  }
  return Math.min(60, score);
}

/** The named items that match, best first (ties keep their given order), at most `limit`. */
export function bestMatches<T extends NamedItem>(
  items: readonly T[],
  query: string,
  limit: number,
): T[] {
  return items
    .map((item, i) => ({ item, i, score: matchScore(item.label, query) }))
    .filter((x) => x.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, limit)
    .map((x) => x.item);
}

export interface PaletteSources {
  /** Actions, views and settings sections ("Go to"). */
  go: NamedItem[];
  /** Chats, most recently used first. */
  chats: NamedItem[];
  people: NamedItem[];
  projects: NamedItem[];
  messages: PaletteItem[];
}

/** Rows shown per section of named things. */
export const SECTION_LIMIT = { go: 6, chats: 6, people: 5, projects: 4 } as const;
/** With nothing typed: the actions and the most recent chats. */
const IDLE_CHATS = 5;

/** The palette's sections for what is typed; empty sections are left out. */
export function paletteSections(query: string, s: PaletteSources): PaletteSection[] {
  const typed = query.trim();
  const sections: PaletteSection[] = typed
    ? [
        { id: 'go', items: bestMatches(s.go, typed, SECTION_LIMIT.go) },
        { id: 'chats', items: bestMatches(s.chats, typed, SECTION_LIMIT.chats) },
        { id: 'people', items: bestMatches(s.people, typed, SECTION_LIMIT.people) },
        { id: 'projects', items: bestMatches(s.projects, typed, SECTION_LIMIT.projects) },
        { id: 'messages', items: s.messages },
      ]
    : [
        { id: 'go', items: s.go.filter((i) => i.kind === 'action') },
        { id: 'chats', items: s.chats.slice(0, IDLE_CHATS) },
      ];
  return sections.filter((x) => x.items.length > 0);
}

/** The rows in order, as the keyboard walks them. */
export function flatten(sections: readonly PaletteSection[]): PaletteItem[] {
  return sections.flatMap((x) => x.items);
}

/** The row after moving by `delta` (wrapping round); -1 with no rows. */
export function moveActive(active: number, delta: number, count: number): number {
  if (count <= 0) return -1;
  if (active < 0) return delta >= 0 ? 0 : count - 1;
  return (((active + delta) % count) + count) % count;
}

/** A stable key of a row. */
export function itemKey(item: PaletteItem): string {
  switch (item.kind) {
    case 'action':
    case 'view':
      return `${item.kind}:${item.id}`;
    case 'settings':
      return `settings:${item.section}`;
    case 'chat':
      return `chat:${item.chatId}`;
    case 'person':
      return `person:${item.userId}`;
    case 'project':
      return `project:${item.projectId}`;
    case 'message':
      return `message:${item.hit.accountId}:${item.hit.id}`;
  }
}

/** The other person of a direct conversation ("a:b", the two ids sorted). */
export function partnerOf(conversationId: string, userId: string): string | null {
  const [a, b] = conversationId.split(':');
  if (!a || !b) return null;
  return a === userId ? b : b === userId ? a : null;
}

/** Message search starts at two characters (one finds too much to be of use). */
export const MESSAGE_SEARCH_MIN = 2;

/**
 * A snippet's text without the Markdown marks an answer is written in
 * (emphasis, code ticks, heading hashes): a snippet shows words, not syntax.
 */
export function snippetText(text: string): string {
  return text
    .replace(/(^|[\s([])(\*{1,3}|_{2,3})(?=\S)/gm, '$1')
    .replace(/(?<=\S)(\*{1,3}|_{2,3})(?=$|[\s.,;:!?)\]])/gm, '')
    .replace(/`+|^#{1,6}\s+/gm, '');
}
