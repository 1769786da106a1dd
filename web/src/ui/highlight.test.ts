import { describe, expect, it } from 'vitest';

import { termRanges } from './highlight';

describe('where the words of a hit are in a text', () => {
  it.each([
    ['one word', 'Key rotation on Friday', ['rotation'], [[4, 12]]],
    ['the start of a word, to its end', 'Key rotation on Friday', ['rot'], [[4, 12]]],
    [
      'any case, every time',
      'Key and key',
      ['KEY'],
      [
        [0, 3],
        [8, 11],
      ],
    ],
    [
      'accents folded',
      'Café in Zürich',
      ['cafe', 'zurich'],
      [
        [0, 4],
        [8, 14],
      ],
    ],
    ['a decomposed accent keeps its mark', 'Cafe\u0301!', ['cafe'], [[0, 5]]],
    ['characters beyond one unit', '🔑 key', ['key'], [[3, 6]]],
    [
      'a script without spaces: only what was typed',
      '東京タワーで会いましょう',
      ['会い'],
      [[6, 8]],
    ],
    ['nothing there', 'Lunch', ['budget'], []],
  ])('%s', (_, text, terms, ranges) => {
    expect(termRanges(text, terms)).toEqual(ranges);
  });
});
