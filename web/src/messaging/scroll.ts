// How a thread follows its newest message: pure, so the rule is tested from
// a table. A reader looking back through history is not pulled down by a
// new message; they are told of it instead.

/** Within this many pixels of the bottom counts as being at the bottom. */
export const AT_BOTTOM_PX = 48;

export interface ThreadChange {
  /** The thread's first layout with messages. */
  opening: boolean;
  /** The newest message is another than at the last layout. */
  newestChanged: boolean;
  /** The newest message is the user's own (they just sent it). */
  newestMine: boolean;
  /** How far from the bottom the reader was before the change (px). */
  fromBottom: number;
}

export type ThreadMove =
  /** To the newest message. */
  | 'to-newest'
  /** Keep what is on screen where it is (earlier messages came in above). */
  | 'keep'
  /** Keep what is on screen, and show "New messages ↓". */
  | 'keep-and-tell';

export function threadMove(c: ThreadChange): ThreadMove {
  if (c.opening) return 'to-newest';
  if (!c.newestChanged) return 'keep';
  if (c.newestMine || c.fromBottom <= AT_BOTTOM_PX) return 'to-newest';
  return 'keep-and-tell';
}

/** Where the "New" line goes when a thread opens: before the first unread message, if any. */
export function firstUnreadId(
  messages: readonly { id: string; unread?: boolean }[],
): string | undefined {
  return messages.find((m) => m.unread)?.id;
}
