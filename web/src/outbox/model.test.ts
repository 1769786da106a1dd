import { describe, expect, it } from 'vitest';

import type { OutboxListRow } from '../bridge/commands';
import {
  ageSeconds,
  applyEvent,
  emptyPicture,
  forget,
  groupRows,
  indicator,
  nextInSeconds,
  seed,
  shortConversation,
  type OutboxEvent,
  type OutboxPicture,
} from './model';

const run = (events: [OutboxEvent, unknown][], start: OutboxPicture = emptyPicture) =>
  events.reduce((p, [event, payload], i) => applyEvent(p, event, payload, 1000 + i), start);

const entries = (p: OutboxPicture) =>
  Object.fromEntries(
    [...p.statusMap].map(([id, s]) => [
      id,
      Object.fromEntries(Object.entries(s).filter(([k]) => k !== 'updatedAt' && k !== 'id')),
    ]),
  );

describe('row events', () => {
  const cases: [string, [OutboxEvent, unknown][], Record<string, unknown>][] = [
    ['delivered for an unknown id', [['outbox://delivered', { id: 'x', channel: 'ai' }]], {}],
    [
      'enqueued then delivered',
      [
        ['outbox://enqueued', { id: 'a', channel: 'chat' }],
        ['outbox://delivered', { id: 'a', channel: 'chat' }],
      ],
      {},
    ],
    [
      'enqueued, retrying, failed: one failed entry without attempt',
      [
        ['outbox://enqueued', { id: 'a', channel: 'ai' }],
        [
          'outbox://retrying',
          { id: 'a', channel: 'ai', attempt: 2, next_at_ms: 5000, last_error: 'HTTP 503' },
        ],
        [
          'outbox://failed',
          { id: 'a', channel: 'ai', reason: 'max_attempts', last_error: 'HTTP 503' },
        ],
      ],
      { a: { channel: 'ai', state: 'failed', reason: 'max_attempts', lastError: 'HTTP 503' } },
    ],
    [
      'a failure that can pass waits for the connection, and goes again',
      [
        [
          'outbox://failed',
          { id: 'a', channel: 'im', reason: 'transport_error', last_error: 'e', waiting: true },
        ],
      ],
      { a: { channel: 'im', state: 'waiting', reason: 'transport_error', lastError: 'e' } },
    ],
    [
      'a waiting row back in the queue is queued',
      [
        [
          'outbox://failed',
          { id: 'a', channel: 'im', reason: 'r', last_error: 'e', waiting: true },
        ],
        ['outbox://enqueued', { id: 'a', channel: 'im' }],
      ],
      { a: { channel: 'im', state: 'enqueued' } },
    ],
    [
      'a late retrying after failed shows retrying',
      [
        ['outbox://failed', { id: 'a', channel: 'im', reason: 'r', last_error: 'e' }],
        [
          'outbox://retrying',
          { id: 'a', channel: 'im', attempt: 3, next_at_ms: 9, last_error: 'e2' },
        ],
      ],
      { a: { channel: 'im', state: 'retrying', attempt: 3, nextAtMs: 9, lastError: 'e2' } },
    ],
    [
      'expired keeps its conversation',
      [['outbox://expired', { id: 'b', channel: 'chat', conversation_id: 'c1' }]],
      { b: { channel: 'chat', state: 'expired', conversationId: 'c1' } },
    ],
    ['a payload without an id', [['outbox://enqueued', { channel: 'ai' }]], {}],
  ];
  it.each(cases)('%s', (_name, events, expected) => {
    expect(entries(run(events))).toEqual(expected);
  });

  it('forgets a cancelled row', () => {
    const p = run([['outbox://failed', { id: 'a', channel: 'ai', reason: 'r', last_error: 'e' }]]);
    expect(forget(p, 'a').statusMap.size).toBe(0);
    expect(forget(p, 'zz')).toBe(p);
  });
});

describe('connections, back-pressure and gaps', () => {
  it('keeps the last state of each channel and the last warning', () => {
    const p = run([
      ['outbox://connection', { channel: 'ai', state: 'connecting' }],
      ['outbox://connection', { channel: 'im', state: 'online' }],
      ['outbox://connection', { channel: 'ai', state: 'degraded' }],
      ['outbox://backpressure_warn', { channel: 'chat', account_id: 'acc', pending: 1000 }],
    ]);
    expect(p.aiConnection).toEqual({ state: 'degraded', at: 1002 });
    expect(p.imConnection).toEqual({ state: 'online', at: 1001 });
    expect(p.lastBackpressure).toEqual({
      channel: 'chat',
      accountId: 'acc',
      pending: 1000,
      at: 1003,
    });
  });

  it.each([
    [1, 25, [[20, 30]]],
    [5, 9, [[20, 30]]],
    [6, 30, [[5, 9]]],
    [1, 40, []],
  ])('a fill of %i–%i leaves the gaps %j', (from, to, left) => {
    const p = run([
      ['im://gap_detected', { conversation_id: 'c', gap_start: 5, gap_end: 9 }],
      ['im://gap_detected', { conversation_id: 'c', gap_start: 20, gap_end: 30 }],
      ['im://gap_filled', { conversation_id: 'c', from_seq: from, to_seq: to }],
    ]);
    expect((p.gaps.get('c') ?? []).map((g) => [g.gapStart, g.gapEnd])).toEqual(left);
    expect(p.gaps.has('c')).toBe(left.length > 0);
  });
});

const row = (patch: Partial<OutboxListRow>): OutboxListRow => ({
  id: 'r',
  channel: 'ai',
  conversation_id: 'c',
  account_id: 'a',
  state: 'pending',
  attempts: 0,
  enqueued_at: 0,
  not_before: 0,
  expires_at: 0,
  last_error: null,
  ...patch,
});

describe('seeding from the outbox at start', () => {
  it('adds waiting rows as events would have left them, and never overrides an event', () => {
    const before = run([
      [
        'outbox://retrying',
        { id: 'seen', channel: 'im', attempt: 4, next_at_ms: 7, last_error: 'x' },
      ],
    ]);
    const p = seed(
      before,
      [
        row({ id: 'fresh' }),
        row({ id: 'sending', state: 'in_flight' }),
        row({ id: 'again', attempts: 2, not_before: 5000, last_error: 'HTTP 503' }),
        row({ id: 'dead', state: 'failed_terminal', attempts: 1, last_error: 'HTTP 400' }),
        row({ id: 'held', state: 'failed_terminal', last_error: 'HTTP 503', waiting: true }),
        row({ id: 'seen', state: 'pending' }),
        row({ id: 'gone' }),
      ],
      new Set(['gone', 'seen']),
      50,
    );
    expect(entries(p)).toEqual({
      seen: { channel: 'im', state: 'retrying', attempt: 4, nextAtMs: 7, lastError: 'x' },
      fresh: { channel: 'ai', state: 'enqueued' },
      sending: { channel: 'ai', state: 'enqueued' },
      again: {
        channel: 'ai',
        state: 'retrying',
        attempt: 2,
        nextAtMs: 5000,
        lastError: 'HTTP 503',
      },
      dead: { channel: 'ai', state: 'failed', lastError: 'HTTP 400' },
      held: { channel: 'ai', state: 'waiting', lastError: 'HTTP 503' },
    });
  });
});

describe('what the views show', () => {
  it.each([
    ['online', 'Online', 'online'],
    ['degraded', 'Degraded', 'warning'],
    ['connecting', 'Connecting', 'warning'],
    ['offline', 'Offline', 'offline'],
    ['something-new', 'Offline', 'offline'],
    [null, 'Offline', 'offline'],
  ])('state %s reads %s', (state, word, tone) => {
    expect(indicator(state)).toEqual({ word, tone });
  });

  it.each([
    [0, 2900, 2],
    [5000, 4000, 0],
    [0, 999, 0],
  ])('a row enqueued at %i and seen at %i is %i s old', (at, now, age) => {
    expect(ageSeconds(at, now)).toBe(age);
  });

  it.each([
    [2200, 1000, 2],
    [1000, 1000, 0],
    [500, 1000, 0],
    [undefined, 1000, 0],
    [3001, 1000, 3],
  ])('next attempt at %s seen at %i is in %i s', (next, now, secs) => {
    expect(nextInSeconds(next, now)).toBe(secs);
  });

  it('cuts conversation ids after 36 characters', () => {
    const forty = 'a'.repeat(40);
    expect(shortConversation(forty)).toBe(`${'a'.repeat(36)}…`);
    expect(shortConversation('a'.repeat(36))).toBe('a'.repeat(36));
  });

  it('groups rows by conversation, largest first, ties in first-seen order', () => {
    const groups = groupRows([
      row({ id: '1', conversation_id: 'x' }),
      row({ id: '2', conversation_id: 'y' }),
      row({ id: '3', conversation_id: 'z' }),
      row({ id: '4', conversation_id: 'z' }),
      row({ id: '5', conversation_id: 'w' }),
    ]);
    expect(groups.map((g) => [g.conversationId, g.rows.map((r) => r.id)])).toEqual([
      ['z', ['3', '4']],
      ['x', ['1']],
      ['y', ['2']],
      ['w', ['5']],
    ]);
  });
});
