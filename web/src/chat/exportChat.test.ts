import { describe, expect, it } from 'vitest';

import { chatMarkdown, exportFileName } from './exportChat';

describe('a chat exported as Markdown', () => {
  it('has its title, then each turn with its time, and answers with their model', () => {
    const text = chatMarkdown(
      'Plan the review',
      [
        {
          id: 'q',
          role: 'user',
          text: 'Which steps?\n\n<attached file="notes.txt" type="text/plain">\nx\n</attached>',
          createdAt: '2026-12-17T10:00:00Z',
        },
        {
          id: 'a',
          role: 'assistant',
          text: 'Three steps.\n\n```py\nx = 1\n```',
          createdAt: '2026-12-17T10:00:05Z',
          provider: 'anthropic',
          model: 'claude-sonnet-4-5',
        },
        { id: 's', role: 'assistant', text: 'The gist.', summary: true },
      ],
      new Date('2026-12-17T12:00:00Z'),
    );
    expect(text).toBe(
      [
        '# Plan the review',
        'Exported 2026-12-17 12:00 UTC',
        '## You · 2026-12-17 10:00',
        'Which steps?',
        'Attached: notes.txt',
        '## Assistant (anthropic · claude-sonnet-4-5) · 2026-12-17 10:00',
        'Three steps.\n\n```py\nx = 1\n```',
        '## Summary',
        'The gist.',
      ].join('\n\n') + '\n',
    );
  });

  it.each([
    ['Plan the review', 'Plan the review.md'],
    ['a/b: c?', 'a b c.md'],
    ['', 'Chat.md'],
  ])('%j is offered as %j', (title, name) => expect(exportFileName(title)).toBe(name));
});
