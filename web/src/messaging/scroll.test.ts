import { describe, expect, it } from 'vitest';

import { firstUnreadId, threadMove, type ThreadChange, type ThreadMove } from './scroll';

describe('following the newest message of a thread', () => {
  const change = (c: Partial<ThreadChange>): ThreadChange => ({
    opening: false,
    newestChanged: false,
    newestMine: false,
    fromBottom: 0,
    ...c,
  });
  it.each<[string, Partial<ThreadChange>, ThreadMove]>([
    ['opening a thread', { opening: true, fromBottom: 900 }, 'to-newest'],
    ['a new message while at the bottom', { newestChanged: true }, 'to-newest'],
    [
      'a new message a little above the bottom',
      { newestChanged: true, fromBottom: 40 },
      'to-newest',
    ],
    [
      'a new message while reading history',
      { newestChanged: true, fromBottom: 600 },
      'keep-and-tell',
    ],
    [
      'my own message while reading history',
      { newestChanged: true, newestMine: true, fromBottom: 600 },
      'to-newest',
    ],
    ['earlier messages loaded above', { fromBottom: 600 }, 'keep'],
    ['nothing new at the bottom', {}, 'keep'],
  ])('%s', (_, c, move) => {
    expect(threadMove(change(c))).toBe(move);
  });

  it.each([
    ['nothing unread', [{ id: 'a' }, { id: 'b', unread: false }], undefined],
    ['the first unread', [{ id: 'a' }, { id: 'b', unread: true }, { id: 'c', unread: true }], 'b'],
    ['no messages', [], undefined],
  ])('the "New" line: %s', (_, messages, id) => {
    expect(firstUnreadId(messages)).toBe(id);
  });
});
