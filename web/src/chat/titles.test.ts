import { describe, expect, it } from 'vitest';

import {
  cleanTitle,
  enoughForTitle,
  fallbackTitle,
  nameFromFirstExchange,
  TITLE_INSTRUCTION,
  titlePrompt,
  type NamingDeps,
} from './titles';

describe('a chat named from its first exchange', () => {
  it.each([
    ['Quarterly review planning', 'Quarterly review planning'],
    ['"Quarterly Review Plan."', 'Quarterly Review Plan'],
    ['Title: Budget basics', 'Budget basics'],
    ['**Budget basics**\nMore text the model added', 'Budget basics'],
    ['\n\n  Spaced   out  \n', 'Spaced out'],
    ['', null],
    ['"."', null],
    [`${'word '.repeat(20)}`, `${'word '.repeat(11).trim()}…`],
  ])('the reply %j gives %j', (reply, title) => expect(cleanTitle(reply)).toBe(title));

  it.each([
    ['How should we plan the quarterly review this year?', 'How should we plan the quarterly'],
    ['  Short  ', 'Short'],
    ['', 'New Chat'],
  ])('without the model, %j is named %j', (question, title) =>
    expect(fallbackTitle(question)).toBe(title),
  );

  // A model that ignores the title's token limit is stopped once a title can be made.
  it.each([
    ['Budget', false],
    ['\n\n  ', false],
    ['\n\nBudget basics', false],
    ['Budget basics\n', true],
    ['\nBudget basics\nand more', true],
    ['word '.repeat(48), true],
  ])('the reply %j so far is enough for a title: %s', (reply, enough) =>
    expect(enoughForTitle(reply)).toBe(enough),
  );

  it('asks with the exchange, each side cut short', () => {
    const prompt = titlePrompt('q'.repeat(2000), 'a');
    expect(
      prompt.startsWith(`${TITLE_INSTRUCTION}\n\nuser: ${'q'.repeat(1500)}\n\nassistant: a`),
    ).toBe(true);
  });
});

describe('naming a new chat', () => {
  const question = 'How should we plan the quarterly review?';
  const deps = (over: Partial<NamingDeps>) => {
    const named: string[] = [];
    return {
      named,
      deps: {
        online: async () => true,
        ask: async () => 'Quarterly review plan',
        name: async (t: string) => void named.push(t),
        ...over,
      },
    };
  };
  it.each<[string, Partial<NamingDeps>, string | null, string]>([
    ['by the model', {}, 'An answer', 'Quarterly review plan'],
    [
      'offline, by the question',
      { online: async () => false },
      'An answer',
      'How should we plan the quarterly',
    ],
    [
      'when the request fails, by the question',
      { ask: () => Promise.reject(new Error('429')) },
      'An answer',
      'How should we plan the quarterly',
    ],
    [
      'when the model says nothing, by the question',
      { ask: async () => '  ' },
      'An answer',
      'How should we plan the quarterly',
    ],
    ['without an answer, by the question', {}, null, 'How should we plan the quarterly'],
  ])('%s', async (_, over, answer, title) => {
    const d = deps(over);
    expect(await nameFromFirstExchange(d.deps, question, answer)).toBe(title);
    expect(d.named).toEqual([title]);
  });
});
