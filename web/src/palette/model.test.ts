import { describe, expect, it } from 'vitest';

import {
  snippetText,
  bestMatches,
  matchScore,
  moveActive,
  paletteSections,
  partnerOf,
  type NamedItem,
} from './model';

const chat = (label: string, id = label): NamedItem => ({
  kind: 'chat',
  chatId: id,
  label,
  team: false,
  when: null,
});

describe('names matching what is typed', () => {
  it.each([
    ['the whole name', 'Budget', 'budget', 100],
    ['its start', 'Budget review', 'bud', 80],
    ['accents and case folded', 'Zürich office', 'ZURICH OFF', 80],
    ['words starting words', 'Quarterly budget review', 'budget rev', 40],
    ['letters inside a word', 'Quarterly budget', 'dget', 5],
    ['a word that is not there', 'Quarterly budget', 'budget plan', 0],
    ['nothing typed', 'Anything', '  ', 1],
  ])('%s', (_, label, query, score) => {
    expect(matchScore(label, query)).toBe(score);
  });

  it('puts the best first and keeps the given order among equals', () => {
    const items = [chat('Team budget'), chat('Budget'), chat('Other budget'), chat('Lunch')];
    expect(bestMatches(items, 'budget', 5).map((i) => i.label)).toEqual([
      'Budget',
      'Team budget',
      'Other budget',
    ]);
    expect(bestMatches(items, 'budget', 1)).toHaveLength(1);
  });
});

describe('the sections', () => {
  const sources = {
    go: [
      { kind: 'action', id: 'new-chat', label: 'New chat' },
      { kind: 'view', id: 'projects', label: 'Open Projects' },
    ] as NamedItem[],
    chats: [chat('Alpha'), chat('Beta'), chat('Gamma'), chat('Delta'), chat('Eps'), chat('Zeta')],
    people: [{ kind: 'person', userId: 'u1', label: 'Bea Owner', detail: '' }] as NamedItem[],
    projects: [],
    messages: [],
  };
  it('with nothing typed: the actions and the most recent chats', () => {
    const s = paletteSections('', sources);
    expect(s.map((x) => x.id)).toEqual(['go', 'chats']);
    expect(s[0]!.items.map((i) => i.kind)).toEqual(['action']);
    expect(s[1]!.items).toHaveLength(5);
  });
  it('with a query: only what matches, empty sections left out', () => {
    const s = paletteSections('be', sources);
    expect(s.map((x) => [x.id, x.items.map((i) => ('label' in i ? i.label : ''))])).toEqual([
      ['chats', ['Beta']],
      ['people', ['Bea Owner']],
    ]);
  });
});

describe('the keyboard', () => {
  it.each([
    ['down from the start', 0, 1, 5, 1],
    ['down from the last wraps', 4, 1, 5, 0],
    ['up from the first wraps', 0, -1, 5, 4],
    ['down with none chosen', -1, 1, 5, 0],
    ['up with none chosen', -1, -1, 5, 4],
    ['no rows', 2, 1, 0, -1],
  ])('%s', (_, active, delta, count, next) => {
    expect(moveActive(active, delta, count)).toBe(next);
  });
});

describe('the other person of a direct conversation', () => {
  it.each([
    ['a:b', 'a', 'b'],
    ['a:b', 'b', 'a'],
    ['a:b', 'c', null],
    ['broken', 'a', null],
  ])('%s for %s', (conversation, user, partner) => {
    expect(partnerOf(conversation, user)).toBe(partner);
  });
});

describe('a snippet of an answer written in Markdown', () => {
  it.each([
    ['**should** and _this_', 'should and _this_'],
    ['use `npm ci` here', 'use npm ci here'],
    ['## Heading\nbody', 'Heading\nbody'],
    ['2 * 3 = 6', '2 * 3 = 6'],
    ['a __bold__ word.', 'a bold word.'],
  ])('%j reads %j', (text, shown) => {
    expect(snippetText(text)).toBe(shown);
  });
});
