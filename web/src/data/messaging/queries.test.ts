import { describe, expect, it } from 'vitest';

import { catchUpDirectMessages } from './queries';

describe('catching up with a direct-message conversation', () => {
  it('asks for what came after the cursor, then for each known gap', async () => {
    const asked: [string, number, number][] = [];
    await catchUpDirectMessages('a:b', {
      imCursor: async () => ({
        last_seq: 41,
        gaps: [
          { gap_start: 7, gap_end: 9, detected_at: 1 },
          { gap_start: 30, gap_end: 30, detected_at: 2 },
        ],
      }),
      imFetchRange: async (conversation, from, to) => {
        asked.push([conversation, from, to]);
        return { applied: 0, remaining_gaps: [] };
      },
    });
    expect(asked).toEqual([
      ['a:b', 42, 541],
      ['a:b', 7, 9],
      ['a:b', 30, 30],
    ]);
  });
});
