import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';

import { Markdown } from '../ui/Markdown';
import { markdownBlocks } from './blocks';

describe('markdownBlocks', () => {
  it.each([
    ['one', ['one']],
    ['a\nb\n\nc', ['a\nb\n', 'c']],
    ['a\n\n\n\nb\n\n', ['a\n', 'b\n']],
    ['```\ncode\n\nmore\n```\n\nafter', ['```\ncode\n\nmore\n```\n', 'after']],
    ['~~~py\nx\n\n```\ny\n~~~\n\nz', ['~~~py\nx\n\n```\ny\n~~~\n', 'z']],
    ['```\nunclosed\n\nstill code', ['```\nunclosed\n\nstill code']],
    ['- a\n\n- b\n\nafter', ['- a\n\n- b\n', 'after']],
    ['1. a\n\n   more of a\n\n2. b', ['1. a\n\n   more of a\n\n2. b']],
    ['', []],
  ])('%j', (text, blocks) => expect(markdownBlocks(text)).toEqual(blocks));

  it('keeps every character but the separating blank lines', () => {
    const text = 'p1 line\n\n- a\n- b\n\n| x |\n|---|\n| 1 |\n\n```js\nf()\n\n```\ntail';
    expect(markdownBlocks(text).join('\n')).toBe(text);
  });
});

// The same text drawn whole (a short stored answer) and block by block (while
// it streams, and once stored when long) must show the same.
describe('an answer drawn block by block is drawn as a whole', () => {
  const html = (text: string) =>
    renderToStaticMarkup(<Markdown text={text} />)
      .replace(/^<div[^>]*>|<\/div>$/g, '')
      .replace(/>\s+</g, '><')
      .trim();
  const documents: [string, string][] = [
    ['paragraphs and headings', '# Plan\n\nFirst.\n\nSecond\nline.\n\n## Next\n\nDone.'],
    [
      'a footnote defined at the end',
      'Claim one[^a] and two[^b].\n\nMore text.\n\n[^a]: Source A.\n\n[^b]: Source B.',
    ],
    [
      'reference-style links',
      'See [the guide][g] and [docs].\n\nLater paragraph.\n\n[g]: https://example.com/guide\n[docs]: https://example.com/docs',
    ],
    [
      'code fenced inside a list, with blank lines',
      '1. Install:\n\n   ```sh\n   npm ci\n\n   npm test\n   ```\n\n2. Run it.\n\nAfter the list.',
    ],
    ['a loose list', '- one\n\n- two\n\n- three\n\nText.'],
    ['a list item with a second paragraph', '- item\n\n  its second paragraph\n\n- next item'],
    ['a nested list across a blank line', '- outer\n\n  - inner one\n\n  - inner two\n- outer two'],
    ['indented code with a blank line', 'Code:\n\n    let a = 1;\n\n    let b = 2;\n\nEnd.'],
    ['a table, then text', '| a | b |\n| - | - |\n| 1 | 2 |\n\nBelow.'],
    ['quotes apart', '> one\n\n> two\n\nplain'],
    ['a list, then a numbered list', '- a\n- b\n\n1. c\n2. d'],
    ['a fence left open while streaming', 'Text.\n\n```js\nconst a = 1;\n\nconst b'],
    ['html shown as text', '<div>\n\nhello\n\n</div>'],
  ];
  it.each(documents)('%s', (_, text) => {
    const blocks = markdownBlocks(text);
    expect(blocks.map(html).join('')).toBe(html(text));
  });
});
