import { describe, expect, it } from 'vitest';

import { chatRows, scrollMove, type ScrollChange, type ScrollMove } from './rows';

describe('the rows of the message list', () => {
  const turns = [
    { id: 'q1', role: 'user', text: 'Why?' },
    { id: 'a1', role: 'assistant', text: 'Because.' },
    { id: 'q2', role: 'user', text: 'And?' },
  ];

  it('puts turns in order, then travelling questions, then the streaming answer', () => {
    expect(
      chatRows({
        turns,
        travelling: [{ id: 't1', text: 'Later?', outboxId: 'row-1' }],
        streamingId: 'a2',
      }),
    ).toEqual([
      { kind: 'question', id: 'q1', text: 'Why?' },
      { kind: 'answer', id: 'a1', text: 'Because.' },
      { kind: 'question', id: 'q2', text: 'And?' },
      { kind: 'travelling', id: 't1', text: 'Later?', outboxId: 'row-1' },
      { kind: 'streaming', id: 'a2' },
    ]);
  });

  it('keeps the streaming row in place of a stored answer under its id until it is drawn', () => {
    const stored = [...turns, { id: 'a2', role: 'assistant', text: 'Stored.' }];
    const rows = chatRows({ turns: stored, travelling: [], streamingId: 'a2' });
    expect(rows.map((r) => r.kind)).toEqual(['question', 'answer', 'question', 'streaming']);
    expect(chatRows({ turns: stored, travelling: [], streamingId: null }).at(-1)).toEqual({
      kind: 'answer',
      id: 'a2',
      text: 'Stored.',
    });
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
  ])('%s: %s', (_, c, move) => expect(scrollMove(change(c))).toBe(move));
});
