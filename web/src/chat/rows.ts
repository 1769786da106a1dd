// The rows of the chat's message list, one kind per thing it shows, and the
// rules that place them and keep the end in view. Pure: the view draws them.

import { localDay } from '../lib/format';
import type { ToolCall } from '../mcp/ToolCallCard';
import type { AssistantToolCall } from '../services/toolCalls';
import type { Turn } from './request';
import type { TurnVersions } from './versions';

/** A row of the message list. */
export type ChatListRow =
  /**
   * A stored question or answer, or one the durable writer has; `versions`
   * when it has several; `summarised` when a later summary stands in for it
   * (the model no longer sees it); `summary` on the summary itself.
   */
  | {
      kind: 'question' | 'answer';
      id: string;
      text: string;
      versions?: TurnVersions;
      summarised?: boolean;
      summary?: boolean;
      /** When it was written (stored turns). */
      at?: string;
      /** Who wrote an answer: "provider · model". */
      by?: string;
      /** The tools an answer called while it was written. */
      tools?: readonly AssistantToolCall[];
      /** Its signature (its sender's, or an answer's writer's) does not hold. */
      unverified?: boolean;
    }
  /**
   * The answer still arriving, under the id it will be stored with; its
   * text is the live text, `tools` the calls it has made so far.
   */
  | { kind: 'streaming'; id: string; tools?: readonly AssistantToolCall[] }
  /** The question is on its way and no word of the answer has come yet. */
  | { kind: 'thinking'; id: string }
  /** A question waiting in the outbox, with its delivery mark (and a note). */
  | { kind: 'travelling'; id: string; text: string; outboxId: string; note?: string }
  /** A tool call made in the chat, where the conversation stood when it was made. */
  | { kind: 'tool'; id: string; call: ToolCall }
  /** The first row of a local calendar day ("2026-12-17") starts under this. */
  | { kind: 'day'; id: string; day: string };

/** The rows a question or an answer is drawn in. */
export type TurnRow = Extract<
  ChatListRow,
  { kind: 'question' | 'answer' | 'streaming' | 'travelling' }
>;

/** A tool call with the row it was made after (null: before any). */
export interface PlacedToolCall {
  call: ToolCall;
  afterId: string | null;
}

export interface RowSources {
  /** The chat's turns: stored (with their time), then those the writer has that are not stored yet. */
  turns: readonly (Turn & { id: string })[];
  /** Questions queued in the outbox that are not stored yet. */
  travelling: readonly { id: string; text: string; outboxId: string; note?: string }[];
  /** The id of the answer being streamed, once it shows any text or tool call. */
  streamingId: string | null;
  /** The tool calls of the answer being streamed. */
  streamingTools?: readonly AssistantToolCall[];
  /** The chat's tool calls, in the order they were made. */
  toolCalls?: readonly PlacedToolCall[];
  /** Today's local calendar day: the day of rows without a time of their own. */
  today: string;
  /** Where the turns that have several versions stand among them. */
  versions?: ReadonlyMap<string, TurnVersions>;
  /** A turn is under way and its answer shows no text yet. */
  thinking?: boolean;
  /** The stored turns whose signature does not hold. */
  unverified?: ReadonlySet<string>;
}

/**
 * The list: the turns in order, the travelling questions, then the
 * streaming answer. A turn under the streaming answer's id is left out
 * until the stream has been drawn in full (the stored row then takes its
 * place and keeps what the stream drew). Each tool call follows the row it
 * was made after (at the end when that row is gone). A day row starts each
 * local day; rows without a time of their own (not stored yet, tool calls)
 * belong to today.
 */
export function chatRows({
  turns,
  travelling,
  streamingId,
  streamingTools = [],
  toolCalls = [],
  today,
  versions,
  thinking = false,
  unverified,
}: RowSources): ChatListRow[] {
  const rows: ChatListRow[] = [];
  let lastDay: string | null = null;
  const dayOf = (at: string | undefined) => (at && localDay(at)) || today;
  const push = (row: ChatListRow, day: string) => {
    if (day !== lastDay) {
      rows.push({ kind: 'day', id: `day:${day}`, day });
      lastDay = day;
    }
    rows.push(row);
  };
  const after = new Map<string | null, PlacedToolCall[]>();
  const ids = new Set<string | null>([null]);
  for (const t of turns) ids.add(t.id);
  for (const m of travelling) ids.add(m.id);
  if (streamingId) ids.add(streamingId);
  const orphans: PlacedToolCall[] = [];
  for (const c of toolCalls) {
    if (!ids.has(c.afterId)) orphans.push(c);
    else after.set(c.afterId, [...(after.get(c.afterId) ?? []), c]);
  }
  const pushCalls = (afterId: string | null) => {
    for (const c of after.get(afterId) ?? [])
      push({ kind: 'tool', id: c.call.id, call: c.call }, today);
  };
  pushCalls(null);
  let lastSummary = -1;
  turns.forEach((t, i) => {
    if (t.summary) lastSummary = i;
  });
  turns.forEach((t, i) => {
    if (t.id === streamingId) return;
    const of = versions?.get(t.id);
    push(
      {
        kind: t.role === 'user' ? 'question' : 'answer',
        id: t.id,
        text: t.text,
        ...(of ? { versions: of } : {}),
        ...(i < lastSummary ? { summarised: true } : {}),
        ...(t.summary ? { summary: true } : {}),
        ...(t.createdAt ? { at: t.createdAt } : {}),
        ...(t.role === 'assistant' && (t.provider || t.model)
          ? { by: [t.provider, t.model].filter(Boolean).join(' · ') }
          : {}),
        ...(t.role === 'assistant' && t.tools?.length ? { tools: t.tools } : {}),
        ...(unverified?.has(t.id) ? { unverified: true } : {}),
      },
      dayOf(t.createdAt),
    );
    pushCalls(t.id);
  });
  for (const m of travelling) {
    push(
      {
        kind: 'travelling',
        id: m.id,
        text: m.text,
        outboxId: m.outboxId,
        ...(m.note ? { note: m.note } : {}),
      },
      today,
    );
    pushCalls(m.id);
  }
  for (const c of orphans) push({ kind: 'tool', id: c.call.id, call: c.call }, today);
  if (streamingId) {
    push(
      {
        kind: 'streaming',
        id: streamingId,
        ...(streamingTools.length ? { tools: streamingTools } : {}),
      },
      today,
    );
    pushCalls(streamingId);
  } else if (thinking) {
    push({ kind: 'thinking', id: 'thinking' }, today);
  }
  return rows;
}

/** The id of the last row a question or answer is drawn in (null when there is none). */
export function lastTurnId(rows: readonly ChatListRow[]): string | null {
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i]!;
    if (r.kind !== 'tool' && r.kind !== 'day' && r.kind !== 'thinking') return r.id;
  }
  return null;
}

/** The text a row shows ("" for the streaming answer, which shows the live text). */
export function rowText(row: ChatListRow): string {
  return row.kind === 'question' || row.kind === 'answer' || row.kind === 'travelling'
    ? row.text
    : '';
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
  /** The user was at the end before the change (absent: yes). */
  atEnd?: boolean;
  /** The change adds a question of the user's own. */
  ownQuestion?: boolean;
}

/**
 * Opening jumps to the last row. A row added or removed, or a stream that
 * starts or ends, brings the end into view: at once while an answer
 * streams, gliding otherwise. Anything else moves nothing (the streaming
 * row follows its own growth). The view follows only a user who is at the
 * end: one who scrolled up to read stays where they are (the list offers
 * "Jump to latest"), unless they ask a question themselves.
 */
export function scrollMove(c: ScrollChange): ScrollMove {
  if (c.rows === 0) return 'none';
  if (c.opening) return 'jump-to-last-row';
  if (c.rows === c.rowsBefore && c.streaming === c.streamingBefore) return 'none';
  if (c.atEnd === false && !c.ownQuestion) return 'none';
  return c.streaming ? 'to-end' : 'smoothly-to-end';
}

/** How close to the end (in pixels) still counts as at the end. */
export const AT_END_SLACK = 48;

export function isAtEnd(el: { scrollTop: number; scrollHeight: number; clientHeight: number }) {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= AT_END_SLACK;
}
