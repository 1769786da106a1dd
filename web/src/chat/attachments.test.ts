import { describe, expect, it } from 'vitest';

import {
  attachmentBudget,
  ATTACHMENT_TEXT_CAP,
  splitQuestion,
  truncationNote,
  withAttachments,
  type PreparedFile,
} from './attachments';
import { fileKind } from '../services/fileText';

describe('which files go as text, as images, or not at all', () => {
  it.each([
    ['notes.txt', 'text/plain', 'text'],
    ['data.csv', 'text/csv', 'text'],
    ['spec.json', 'application/json', 'text'],
    ['main.ts', 'video/mp2t', 'text'],
    ['script.py', '', 'text'],
    ['report.pdf', 'application/pdf', 'pdf'],
    ['photo.JPG', 'image/jpeg', 'image'],
    ['drawing.svg', 'image/svg+xml', 'other'],
    [
      'letter.docx',
      'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
      'other',
    ],
  ])('%s (%s) is %s', (name, type, kind) => expect(fileKind(name, type)).toBe(kind));
});

describe('a question with its files', () => {
  const text = (name: string, body: string): PreparedFile => ({
    name,
    type: 'text/plain',
    kind: 'text',
    text: body,
  });
  const image: PreparedFile = { name: 'a "b".png', type: 'image/png', kind: 'image', data: 'AAAA' };

  it('puts each file after the question and the images in parts', () => {
    const built = withAttachments('Compare them', [text('a.txt', 'one\n'), image], 100);
    expect(built.text).toBe(
      'Compare them\n\n<attached file="a.txt" type="text/plain">\none\n</attached>\n\n' +
        '<attached file="a &quot;b&quot;.png" type="image/png" image />',
    );
    expect(built.images).toEqual([{ type: 'image', media_type: 'image/png', data: 'AAAA' }]);
    expect(splitQuestion(built.text)).toEqual({
      question: 'Compare them',
      files: [
        { name: 'a.txt', type: 'text/plain', truncated: false, image: false },
        { name: 'a "b".png', type: 'image/png', truncated: false, image: true },
      ],
    });
  });

  it('cuts what passes the budget, with a note, and still names a file that gets nothing', () => {
    const built = withAttachments('Q', [text('a.txt', 'x'.repeat(8)), text('b.txt', 'yy')], 5);
    expect(built.text).toBe(
      `Q\n\n<attached file="a.txt" type="text/plain" truncated>\nxxxxx\n${truncationNote(5, 8)}\n</attached>\n\n` +
        `<attached file="b.txt" type="text/plain" truncated>\n${truncationNote(0, 2)}\n</attached>`,
    );
    expect(splitQuestion(built.text).files.map((f) => [f.name, f.truncated])).toEqual([
      ['a.txt', true],
      ['b.txt', true],
    ]);
  });

  it('keeps a file that holds the closing mark inside its block', () => {
    const built = withAttachments('Q', [text('t.html', 'a\n</attached>\nb')], 100);
    expect(splitQuestion(built.text).files).toHaveLength(1);
  });

  it.each([
    ['no files', 'Just a question'],
    ['a mark the user typed', 'See\n\n<attached file="x" type="y">\nnever closed'],
    ['text after the blocks', 'Q\n\n<attached file="a" type="t" image />\n\nmore words'],
  ])('reads %s as the question alone', (_, stored) =>
    expect(splitQuestion(stored)).toEqual({ question: stored, files: [] }),
  );

  it('lets files take half the context of small models and caps them for the rest', () => {
    expect(attachmentBudget('claude-sonnet-4-5')).toBe(ATTACHMENT_TEXT_CAP);
    expect(attachmentBudget('unknown')).toBeLessThanOrEqual(ATTACHMENT_TEXT_CAP);
  });
});
