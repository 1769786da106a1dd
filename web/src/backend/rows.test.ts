import { describe, expect, it } from 'vitest';

import { ChatRowSchema } from '../data/chats';
import * as v from 'valibot';

import { amount, flag, maybeText, parseRow, parseRows, RowShapeError, text } from './rows';

const chat = {
  id: 'c1',
  account_id: 'a1',
  owner_id: 'u1',
  project_id: null,
  title: 'Budgets',
  is_team_chat: false,
  created_at: '2026-12-17T07:00:00Z',
  updated_at: null,
};

describe('rows at the backend boundary', () => {
  it('reads rows of the expected shape, dropping columns it does not know', () => {
    expect(parseRows(ChatRowSchema, [{ ...chat, extra: 1 }], 'a chat')).toEqual([chat]);
    expect(parseRows(ChatRowSchema, null, 'a chat')).toEqual([]);
    expect(parseRow(ChatRowSchema, null, 'a chat')).toBeNull();
  });

  it.each([
    ['a missing column', { ...chat, is_team_chat: undefined }, 'is_team_chat'],
    ['a column of another type', { ...chat, title: 7 }, 'title'],
    ['not a row at all', 'chat', 'Invalid type'],
  ])('refuses %s with a sentence naming it', (_, row, named) => {
    let error: unknown;
    try {
      parseRows(ChatRowSchema, [row], 'a chat');
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(RowShapeError);
    expect((error as Error).message).toMatch(/^The backend sent a chat this client cannot read \(/);
    expect((error as Error).message).toContain(named);
  });
});

describe('lenient columns', () => {
  const Row = v.object({ name: text, note: maybeText, on: flag, n: amount });
  it.each([
    [
      'all present',
      { name: 'a', note: 'b', on: true, n: 3 },
      { name: 'a', note: 'b', on: true, n: 3 },
    ],
    [
      'nulls',
      { name: null, note: null, on: null, n: null },
      { name: '', note: null, on: false, n: 0 },
    ],
    ['missing', {}, { name: '', note: null, on: false, n: 0 }],
    // PostgREST sends numeric columns as text; ids may come as numbers.
    [
      'numbers as text and text as numbers',
      { name: 7, note: 8, on: false, n: '12.5' },
      { name: '7', note: '8', on: false, n: 12.5 },
    ],
    ['a measure that is not a number', { n: 'soon' }, { name: '', note: null, on: false, n: 0 }],
  ])('%s', (_, row, read) => {
    expect(parseRow(Row, row, 'a row')).toEqual(read);
  });

  it('still refuses a value of another kind', () => {
    expect(() => parseRow(Row, { on: 'yes' }, 'a row')).toThrow(RowShapeError);
    expect(() => parseRow(Row, { name: { first: 'a' } }, 'a row')).toThrow(RowShapeError);
  });
});
