// The live picture of the outbox the client keeps from the native side's
// events: each row's last known status, both channels' connection states,
// the last back-pressure warning and the inbound gaps per conversation.
// Pure functions, so the event rules are tested without a bridge.

import type { ConnectionStateName, OutboxListRow } from '../bridge/commands';

/**
 * 'waiting': failed for a reason that can pass (an outage, an expired
 * token); the row goes again by itself when its channel is back online.
 */
export type RowState = 'enqueued' | 'retrying' | 'waiting' | 'failed' | 'expired';

export interface RowStatus {
  id: string;
  channel: string;
  state: RowState;
  attempt?: number;
  nextAtMs?: number;
  lastError?: string;
  reason?: string;
  conversationId?: string;
  /** The client's clock when the event arrived. */
  updatedAt: number;
}

export interface ConnectionSnapshot {
  state: string;
  at: number;
}

export interface BackpressureSnapshot {
  channel: string;
  accountId: string;
  pending: number;
  at: number;
}

export interface GapEntry {
  conversationId: string;
  gapStart: number;
  gapEnd: number;
  detectedAt: number;
}

export interface OutboxPicture {
  statusMap: ReadonlyMap<string, RowStatus>;
  aiConnection: ConnectionSnapshot | null;
  imConnection: ConnectionSnapshot | null;
  lastBackpressure: BackpressureSnapshot | null;
  gaps: ReadonlyMap<string, GapEntry[]>;
}

export const emptyPicture: OutboxPicture = {
  statusMap: new Map(),
  aiConnection: null,
  imConnection: null,
  lastBackpressure: null,
  gaps: new Map(),
};

/** The events the picture follows. */
export const OUTBOX_EVENTS = [
  'outbox://enqueued',
  'outbox://delivered',
  'outbox://retrying',
  'outbox://failed',
  'outbox://expired',
  'outbox://connection',
  'outbox://backpressure_warn',
  'im://gap_detected',
  'im://gap_filled',
] as const;
export type OutboxEvent = (typeof OUTBOX_EVENTS)[number];

type Payload = Record<string, unknown>;
const str = (v: unknown) =>
  typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

function withRow(p: OutboxPicture, status: RowStatus): OutboxPicture {
  const statusMap = new Map(p.statusMap);
  statusMap.set(status.id, status);
  return { ...p, statusMap };
}

/**
 * The picture after `event`. Every row entry written replaces any earlier
 * one with the same id; nothing is merged. Payloads without an id change
 * nothing.
 */
export function applyEvent(
  p: OutboxPicture,
  event: OutboxEvent,
  payload: unknown,
  now: number,
): OutboxPicture {
  const e = (payload && typeof payload === 'object' ? payload : {}) as Payload;
  const id = str(e.id);
  const channel = str(e.channel);
  switch (event) {
    case 'outbox://enqueued':
      return id ? withRow(p, { id, channel, state: 'enqueued', updatedAt: now }) : p;
    case 'outbox://delivered': {
      if (!p.statusMap.has(id)) return p;
      return forget(p, id);
    }
    case 'outbox://retrying':
      return id
        ? withRow(p, {
            id,
            channel,
            state: 'retrying',
            attempt: num(e.attempt),
            nextAtMs: num(e.next_at_ms),
            lastError: str(e.last_error),
            updatedAt: now,
          })
        : p;
    case 'outbox://failed':
      return id
        ? withRow(p, {
            id,
            channel,
            state: e.waiting === true ? 'waiting' : 'failed',
            reason: str(e.reason),
            lastError: str(e.last_error),
            updatedAt: now,
          })
        : p;
    case 'outbox://expired':
      return id
        ? withRow(p, {
            id,
            channel,
            state: 'expired',
            conversationId: str(e.conversation_id),
            updatedAt: now,
          })
        : p;
    case 'outbox://connection': {
      const snapshot = { state: str(e.state), at: now };
      return channel === 'ai' ? { ...p, aiConnection: snapshot } : { ...p, imConnection: snapshot };
    }
    case 'outbox://backpressure_warn':
      return {
        ...p,
        lastBackpressure: {
          channel,
          accountId: str(e.account_id),
          pending: num(e.pending) ?? 0,
          at: now,
        },
      };
    case 'im://gap_detected': {
      const conversationId = str(e.conversation_id);
      const gapStart = num(e.gap_start);
      const gapEnd = num(e.gap_end);
      if (gapStart === undefined || gapEnd === undefined) return p;
      const gaps = new Map(p.gaps);
      gaps.set(conversationId, [
        ...(gaps.get(conversationId) ?? []),
        { conversationId, gapStart, gapEnd, detectedAt: now },
      ]);
      return { ...p, gaps };
    }
    case 'im://gap_filled': {
      const conversationId = str(e.conversation_id);
      const from = num(e.from_seq);
      const to = num(e.to_seq);
      const list = p.gaps.get(conversationId);
      if (!list || from === undefined || to === undefined) return p;
      const left = list.filter((g) => g.gapStart < from || g.gapEnd > to);
      const gaps = new Map(p.gaps);
      if (left.length) gaps.set(conversationId, left);
      else gaps.delete(conversationId);
      return { ...p, gaps };
    }
  }
}

/** The picture without row `id` (after a successful cancel). */
export function forget(p: OutboxPicture, id: string): OutboxPicture {
  if (!p.statusMap.has(id)) return p;
  const statusMap = new Map(p.statusMap);
  statusMap.delete(id);
  return { ...p, statusMap };
}

/**
 * Adds the rows already waiting in the outbox when the client starts, as
 * the events would have left them. Rows that events have touched since
 * (`seen`) keep what the events said.
 */
export function seed(
  p: OutboxPicture,
  rows: OutboxListRow[],
  seen: ReadonlySet<string>,
  now: number,
): OutboxPicture {
  const statusMap = new Map(p.statusMap);
  for (const row of rows) {
    if (seen.has(row.id) || statusMap.has(row.id)) continue;
    const base = { id: row.id, channel: row.channel, updatedAt: now };
    if (row.state === 'failed_terminal') {
      statusMap.set(row.id, {
        ...base,
        state: row.waiting ? 'waiting' : 'failed',
        lastError: row.last_error ?? '',
      });
    } else if (row.state === 'pending' && row.attempts > 0) {
      statusMap.set(row.id, {
        ...base,
        state: 'retrying',
        attempt: row.attempts,
        nextAtMs: row.not_before,
        lastError: row.last_error ?? '',
      });
    } else {
      statusMap.set(row.id, { ...base, state: 'enqueued' });
    }
  }
  return statusMap.size === p.statusMap.size ? p : { ...p, statusMap };
}

// ---- what the views show ---------------------------------------------------

export type Indicator = { word: string; tone: 'online' | 'warning' | 'offline' };

/** The indicator for a connection state's wire name. */
export function indicator(state: ConnectionStateName | string | null | undefined): Indicator {
  switch (state) {
    case 'online':
      return { word: 'Online', tone: 'online' };
    case 'degraded':
      return { word: 'Degraded', tone: 'warning' };
    case 'connecting':
      return { word: 'Connecting', tone: 'warning' };
    default:
      return { word: 'Offline', tone: 'offline' };
  }
}

/** Whole seconds since `enqueuedAt`, never negative. */
export function ageSeconds(enqueuedAt: number, now: number): number {
  return Math.max(0, Math.floor((now - enqueuedAt) / 1000));
}

/** Whole seconds until `nextAtMs`, rounded up, never negative. */
export function nextInSeconds(nextAtMs: number | undefined, now: number): number {
  if (nextAtMs === undefined) return 0;
  return Math.max(0, Math.ceil((nextAtMs - now) / 1000));
}

/** A conversation id cut after 36 characters. */
export function shortConversation(id: string): string {
  return id.length > 36 ? `${id.slice(0, 36)}…` : id;
}

export interface RowGroup {
  conversationId: string;
  rows: OutboxListRow[];
}

/**
 * Rows grouped by conversation, largest group first; ties keep the order in
 * which the conversations first appear.
 */
export function groupRows(rows: OutboxListRow[]): RowGroup[] {
  const groups = new Map<string, OutboxListRow[]>();
  for (const row of rows) {
    const list = groups.get(row.conversation_id);
    if (list) list.push(row);
    else groups.set(row.conversation_id, [row]);
  }
  // Array.prototype.sort is stable, so equal sizes keep first-appearance order.
  return [...groups]
    .map(([conversationId, list]) => ({ conversationId, rows: list }))
    .sort((a, b) => b.rows.length - a.rows.length);
}
