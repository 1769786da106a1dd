import { describe, expect, it } from 'vitest';

import { markdownBlocks } from './blocks';

describe('markdownBlocks', () => {
  it.each([
    ['one', ['one']],
    ['a\nb\n\nc', ['a\nb\n', 'c']],
    ['a\n\n\n\nb\n\n', ['a\n', 'b\n']],
    ['```\ncode\n\nmore\n```\n\nafter', ['```\ncode\n\nmore\n```\n', 'after']],
    ['~~~py\nx\n\n```\ny\n~~~\n\nz', ['~~~py\nx\n\n```\ny\n~~~\n', 'z']],
    ['```\nunclosed\n\nstill code', ['```\nunclosed\n\nstill code']],
    ['', []],
  ])('%j', (text, blocks) => expect(markdownBlocks(text)).toEqual(blocks));

  it('keeps every character but the separating blank lines', () => {
    const text = 'p1 line\n\n- a\n- b\n\n| x |\n|---|\n| 1 |\n\n```js\nf()\n\n```\ntail';
    expect(markdownBlocks(text).join('\n')).toBe(text);
  });
});
