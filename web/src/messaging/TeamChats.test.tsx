import type { SupabaseClient } from '@supabase/supabase-js';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { setBackendFactory } from '../backend/client';
import type { ChatRow } from '../data/chats';
import { TitleEditor } from './TeamChats';

afterEach(() => {
  cleanup();
  setBackendFactory(null);
});

const chat: ChatRow = {
  id: 'c1',
  account_id: 'acct',
  owner_id: 'me',
  project_id: null,
  title: 'Launch plan',
  is_team_chat: true,
  created_at: '2026-12-17T09:00:00Z',
  updated_at: null,
};

describe('renaming a team chat', () => {
  it('says why a refused rename did not happen', async () => {
    setBackendFactory(
      () =>
        ({
          from: () => ({
            update: () => ({
              eq: async () => ({
                data: null,
                error: { message: 'Only the owner can rename this chat', code: '42501' },
              }),
            }),
            select: () => ({ eq: () => ({ order: async () => ({ data: [], error: null }) }) }),
          }),
        }) as unknown as SupabaseClient,
    );
    render(
      <QueryClientProvider client={new QueryClient()}>
        <TitleEditor chat={chat} canEdit />
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByText('Launch plan'));
    const field = screen.getByRole('textbox');
    fireEvent.change(field, { target: { value: 'Launch plan (Q2)' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(screen.getByRole('alert').textContent).toBe('Only the owner can rename this chat');
  });
});
