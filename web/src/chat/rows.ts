// The rows of the chat's message list, one kind per thing it shows, and the
// rules that place them and keep the end in view. Pure: the view draws them.

import type { Turn } from './request';

/** A row of the message list. */
export type ChatListRow =
  /** A stored question, or one the durable writer has. */
  | { kind: 'question'; id: string; text: string }
  /** A stored answer, or one the durable writer has. */
  | { kind: 'answer'; id: string; text: string }
  /** The answer still arriving, under the id it will be stored with; its text is the live text. */
  | { kind: 'streaming'; id: string }
  /** A question waiting in the outbox, with its delivery mark. */
  | { kind: 'travelling'; id: string; text: string; outboxId: string };

export interface RowSources {
  /** The chat's turns: stored, then those the writer has that are not stored yet. */
  turns: readonly (Turn & { id: string })[];
  /** Questions queued in the outbox that are not stored yet. */
  travelling: readonly { id: string; text: string; outboxId: string }[];
  /** The id of the answer being streamed, once it shows any text. */
  streamingId: string | null;
}

/**
 * The list: the turns in order, the travelling questions, then the
 * streaming answer. A turn under the streaming answer's id is left out
 * until the stream has been drawn in full (the stored row then takes its
 * place and keeps what the stream drew).
 */
export function chatRows({ turns, travelling, streamingId }: RowSources): ChatListRow[] {
  const rows: ChatListRow[] = [];
  for (const t of turns) {
    if (t.id === streamingId) continue;
    rows.push(
      t.role === 'user'
        ? { kind: 'question', id: t.id, text: t.text }
        : { kind: 'answer', id: t.id, text: t.text },
    );
  }
  for (const m of travelling) {
    rows.push({ kind: 'travelling', id: m.id, text: m.text, outboxId: m.outboxId });
  }
  if (streamingId) rows.push({ kind: 'streaming', id: streamingId });
  return rows;
}

/** The text a row shows ("" for the streaming answer, which shows the live text). */
export function rowText(row: ChatListRow): string {
  return row.kind === 'streaming' ? '' : row.text;
}

/** Whether the row is one of the user's (drawn on the right). */
export function isMine(row: ChatListRow): boolean {
  return row.kind === 'question' || row.kind === 'travelling';
}

/** How the list follows the end of the conversation after a change. */
export type ScrollMove = 'none' | 'jump-to-last-row' | 'to-end' | 'smoothly-to-end';

export interface ScrollChange {
  /** The list has just been opened (its first drawing with rows). */
  opening: boolean;
  rows: number;
  /** Rows before the change. */
  rowsBefore: number;
  /** The last row is an answer still arriving, now and before the change. */
  streaming: boolean;
  streamingBefore: boolean;
}

/**
 * Opening jumps to the last row. A row added or removed, or a stream that
 * starts or ends, brings the end into view: at once while an answer
 * streams, gliding otherwise. Anything else moves nothing (the streaming
 * row follows its own growth).
 */
export function scrollMove(c: ScrollChange): ScrollMove {
  if (c.rows === 0) return 'none';
  if (c.opening) return 'jump-to-last-row';
  if (c.rows === c.rowsBefore && c.streaming === c.streamingBefore) return 'none';
  return c.streaming ? 'to-end' : 'smoothly-to-end';
}
