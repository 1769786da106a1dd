import { describe, expect, it } from 'vitest';

import type { ToolCall } from '../mcp/ToolCallCard';
import {
  chatRows,
  lastTurnId,
  scrollMove,
  type ChatListRow,
  type RowSources,
  type ScrollChange,
  type ScrollMove,
} from './rows';

describe('the rows of the message list', () => {
  const turns = [
    { id: 'q1', role: 'user', text: 'Why?' },
    { id: 'a1', role: 'assistant', text: 'Because.' },
    { id: 'q2', role: 'user', text: 'And?' },
  ];

  const today = '2026-12-17';
  const todayRow: ChatListRow = { kind: 'day', id: 'day:2026-12-17', day: today };

  it('puts turns in order, then travelling questions, then the streaming answer', () => {
    expect(
      chatRows({
        turns,
        travelling: [{ id: 't1', text: 'Later?', outboxId: 'row-1' }],
        streamingId: 'a2',
        today,
      }),
    ).toEqual([
      todayRow,
      { kind: 'question', id: 'q1', text: 'Why?' },
      { kind: 'answer', id: 'a1', text: 'Because.' },
      { kind: 'question', id: 'q2', text: 'And?' },
      { kind: 'travelling', id: 't1', text: 'Later?', outboxId: 'row-1' },
      { kind: 'streaming', id: 'a2' },
    ]);
  });

  it('marks the turns whose signature does not hold', () => {
    const rows = chatRows({
      turns,
      travelling: [],
      streamingId: null,
      today,
      unverified: new Set(['a1']),
    });
    expect(rows.filter((r) => 'unverified' in r).map((r) => r.id)).toEqual(['a1']);
  });

  it('keeps the streaming row in place of a stored answer under its id until it is drawn', () => {
    const stored = [...turns, { id: 'a2', role: 'assistant', text: 'Stored.' }];
    const rows = chatRows({ turns: stored, travelling: [], streamingId: 'a2', today });
    expect(rows.map((r) => r.kind)).toEqual(['day', 'question', 'answer', 'question', 'streaming']);
    expect(chatRows({ turns: stored, travelling: [], streamingId: null, today }).at(-1)).toEqual({
      kind: 'answer',
      id: 'a2',
      text: 'Stored.',
    });
  });
});

describe('a summary in the list', () => {
  it('marks the turns before the last summary as summarised, and the summary itself', () => {
    const turns = [
      { id: 'q1', role: 'user', text: 'Why?' },
      { id: 's1', role: 'assistant', text: 'Old gist.', summary: true },
      { id: 'q2', role: 'user', text: 'Summarise the conversation so far.' },
      { id: 's2', role: 'assistant', text: 'Gist.', summary: true },
      { id: 'q3', role: 'user', text: 'And?' },
    ];
    const rows = chatRows({ turns, travelling: [], streamingId: null, today: '2026-12-17' });
    expect(
      rows.flatMap((r) =>
        r.kind === 'question' || r.kind === 'answer'
          ? [`${r.id}${r.summarised ? ' summarised' : ''}${r.summary ? ' summary' : ''}`]
          : [],
      ),
    ).toEqual(['q1 summarised', 's1 summarised summary', 'q2 summarised', 's2 summary', 'q3']);
  });
});

describe('where days begin and tool calls sit', () => {
  const today = '2026-12-17';
  // Local noon keeps each time on its day in any time zone.
  const at = (day: string) => new Date(`${day}T12:00:00`).toISOString();
  const call = (id: string): ToolCall => ({
    id,
    chatId: 'c1',
    afterId: null,
    name: 'wiki.search',
    args: {},
    loading: true,
  });
  const q = (id: string, day?: string) => ({
    id,
    role: 'user',
    text: id,
    createdAt: day && at(day),
  });
  const shape = (rows: ChatListRow[]) =>
    rows.map((r) => (r.kind === 'day' ? `[${r.day}]` : r.kind === 'tool' ? `tool:${r.id}` : r.id));

  it.each<[string, Omit<RowSources, 'today'>, string[]]>([
    ['an empty chat has no day line', { turns: [], travelling: [], streamingId: null }, []],
    [
      'one line per day, in the order of the turns',
      {
        turns: [q('a', '2026-12-15'), q('b', '2026-12-15'), q('c', '2026-12-17')],
        travelling: [],
        streamingId: null,
      },
      ['[2026-12-15]', 'a', 'b', '[2026-12-17]', 'c'],
    ],
    [
      'rows without a time of their own belong to today',
      {
        turns: [q('a', '2026-12-16'), q('handed')],
        travelling: [{ id: 't', text: 't', outboxId: 'o' }],
        streamingId: 's',
      },
      ['[2026-12-16]', 'a', '[2026-12-17]', 'handed', 't', 's'],
    ],
    [
      'an unreadable time counts as today',
      { turns: [{ ...q('a'), createdAt: 'soon' }], travelling: [], streamingId: null },
      ['[2026-12-17]', 'a'],
    ],
    [
      'a tool call follows the row it was made after, calls in the order made',
      {
        turns: [q('a', today), q('b', today)],
        travelling: [],
        streamingId: null,
        toolCalls: [
          { call: call('1'), afterId: 'a' },
          { call: call('2'), afterId: 'a' },
          { call: call('3'), afterId: 'b' },
        ],
      },
      ['[2026-12-17]', 'a', 'tool:1', 'tool:2', 'b', 'tool:3'],
    ],
    [
      'a call made before any row opens the list, one after a vanished row closes it',
      {
        turns: [q('a', today)],
        travelling: [],
        streamingId: 's',
        toolCalls: [
          { call: call('first'), afterId: null },
          { call: call('lost'), afterId: 'deleted' },
          { call: call('late'), afterId: 's' },
        ],
      },
      ['[2026-12-17]', 'tool:first', 'a', 'tool:lost', 's', 'tool:late'],
    ],
    [
      "a call made today after yesterday's last row starts today",
      {
        turns: [q('a', '2026-12-16')],
        travelling: [],
        streamingId: null,
        toolCalls: [{ call: call('1'), afterId: 'a' }],
      },
      ['[2026-12-16]', 'a', '[2026-12-17]', 'tool:1'],
    ],
  ])('%s', (_, sources, expected) => {
    expect(shape(chatRows({ ...sources, today }))).toEqual(expected);
  });

  it('offers regenerate on the last turn, not on a tool card or day line after it', () => {
    const rows = chatRows({
      turns: [q('a', today)],
      travelling: [],
      streamingId: null,
      toolCalls: [{ call: call('1'), afterId: 'a' }],
      today,
    });
    expect(lastTurnId(rows)).toBe('a');
    expect(lastTurnId([])).toBeNull();
  });
});

describe('following the end of the conversation', () => {
  const change = (c: Partial<ScrollChange>): ScrollChange => ({
    opening: false,
    rows: 4,
    rowsBefore: 4,
    streaming: false,
    streamingBefore: false,
    ...c,
  });
  it.each<[string, Partial<ScrollChange>, ScrollMove]>([
    ['an empty chat', { rows: 0, rowsBefore: 0, opening: true }, 'none'],
    ['opening a chat', { opening: true, rowsBefore: 0 }, 'jump-to-last-row'],
    [
      'opening a chat while its answer streams',
      { opening: true, streaming: true },
      'jump-to-last-row',
    ],
    ['nothing changed', {}, 'none'],
    ['a question sent', { rows: 5 }, 'smoothly-to-end'],
    ['the answer starts streaming', { rows: 5, streaming: true }, 'to-end'],
    ['the streaming answer grows', { streaming: true, streamingBefore: true }, 'none'],
    [
      'the stream ends and its stored row takes its place',
      { streamingBefore: true },
      'smoothly-to-end',
    ],
    ['a regenerate removes the last answer', { rows: 3 }, 'smoothly-to-end'],
    [
      'an answer starts while the user reads above',
      { rows: 5, streaming: true, atEnd: false },
      'none',
    ],
    ['the stream ends while the user reads above', { streamingBefore: true, atEnd: false }, 'none'],
    ['the user asks from above', { rows: 5, atEnd: false, ownQuestion: true }, 'smoothly-to-end'],
  ])('%s: %s', (_, c, move) => expect(scrollMove(change(c))).toBe(move));
});
