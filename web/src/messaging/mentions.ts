// Writing a mention: the "@…" being typed at the caret, and what choosing a
// member puts in its place. Pure, so the rules are tested from a table.

import type { AccountMember } from '../data/accounts';

/** The "@…" typed just before the caret: where it starts and what follows the "@". */
export interface MentionQuery {
  start: number;
  query: string;
}

/** The mention being typed before `caret`, if any ("@" at a word's start, no space since). */
export function mentionAt(text: string, caret: number): MentionQuery | null {
  const before = text.slice(0, caret);
  const match = /(^|\s)@([^\s@"]*)$/.exec(before);
  if (!match) return null;
  return { start: before.length - match[2]!.length - 1, query: match[2]! };
}

/** How a member is written as a mention: their quoted name, else their address's local part. */
export function mentionOf(member: Pick<AccountMember, 'name' | 'email'>): string | null {
  const name = member.name.trim();
  if (name) return /\s/.test(name) ? `@"${name}"` : `@${name}`;
  const local = member.email.split('@')[0];
  return local ? `@${local}` : null;
}

/**
 * The text with the mention being typed replaced by `mention` followed by
 * one space (the one already there, or a new one); the caret goes past it.
 */
export function insertMention(
  text: string,
  at: MentionQuery,
  mention: string,
): { text: string; caret: number } {
  const rest = text.slice(at.start + 1 + at.query.length);
  const inserted = /^\s/.test(rest) ? mention : `${mention} `;
  return {
    text: text.slice(0, at.start) + inserted + rest,
    caret: at.start + mention.length + 1,
  };
}
