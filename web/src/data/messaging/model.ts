// The rules of direct messages and team chats that need no React: the
// conversation id of two people, conversation summaries, member names,
// mentions, and the wording of gap marks.

import type { AccountMember } from '../accounts';

/** The outbox conversation of two people: their ids sorted as texts, joined by ":". */
export function dmConversationId(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isUuid(id: string | null | undefined): boolean {
  return typeof id === 'string' && UUID.test(id);
}

export const INVALID_DM_IDS = 'Invalid user or partner ID format';

export interface ConversationSummary {
  partnerId: string;
  lastMessageAt: string;
  unreadCount: number;
}

/** Whether any of the loaded messages from `partnerId` is unread (none loaded: no). */
export function hasUnreadFrom(
  rows: readonly { sender_id: string; read_at: string | null }[] | undefined,
  partnerId: string,
): boolean {
  return !!rows?.some((m) => m.sender_id === partnerId && m.read_at === null);
}

/** A member's name, else their address; empty when they have neither. */
function memberLabel(member: AccountMember | undefined): string {
  return member?.name.trim() || member?.email || '';
}

/** A member's name (else their address) where there is one, else the id's first 8 characters and "…". */
export function displayName(
  members: ReadonlyMap<string, AccountMember>,
  userId: string | null | undefined,
): string {
  if (!userId) return '';
  return memberLabel(members.get(userId)) || `${userId.slice(0, 8)}…`;
}

/** In pickers and the members panel: a member's name, else their address, else the id's first 8 characters. */
export function pickerName(members: ReadonlyMap<string, AccountMember>, userId: string): string {
  return memberLabel(members.get(userId)) || userId.slice(0, 8);
}

const MENTION = /@(?:"([^"]+)"|([\p{L}\p{N}_.-]+))/gu;

/** The handles a text mentions: `@"Quoted Name"` or `@word`. */
export function mentionedHandles(text: string): string[] {
  // A sentence's full stop after a handle is not part of it (an address's
  // local part never ends with a dot).
  return [...text.matchAll(MENTION)].map((m) => m[1] ?? m[2]!.replace(/\.+$/, ''));
}

/**
 * Whether the text mentions the user: a handle that names exactly one
 * member (by name or by the address's local part, any case), the user.
 */
export function mentionsUser(
  text: string,
  members: readonly AccountMember[],
  userId: string,
): boolean {
  if (!text.includes('@')) return false;
  return mentionedHandles(text).some((handle) => {
    const h = handle.toLowerCase();
    const matching = members.filter(
      (m) =>
        (!!m.name && m.name.toLowerCase() === h) ||
        (!!m.email && (m.email.split('@')[0] ?? '').toLowerCase() === h),
    );
    return matching.length === 1 && matching[0]!.userId === userId;
  });
}

export const GAP_SYNCING = 'gap detected · syncing…';
export const GAP_UNAVAILABLE = 'messages unavailable for this period';
const DAY_MS = 24 * 60 * 60 * 1000;

/** What a gap mark says: still syncing, or given up once a day old. */
export function gapText(detectedAt: number, now: number): string {
  return now - detectedAt >= DAY_MS ? GAP_UNAVAILABLE : GAP_SYNCING;
}

/** Members whose name or address contains the search (any case), without the excluded. */
export function matchMembers(
  members: readonly AccountMember[],
  search: string,
  exclude: ReadonlySet<string>,
): AccountMember[] {
  const s = search.trim().toLowerCase();
  return members.filter(
    (m) =>
      !exclude.has(m.userId) &&
      (m.name.toLowerCase().includes(s) || m.email.toLowerCase().includes(s)),
  );
}
