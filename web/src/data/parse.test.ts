import { describe, expect, it } from 'vitest';

import { ChatRowSchema } from './chats';
import { parseRow, parseRows, RowShapeError } from './parse';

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
