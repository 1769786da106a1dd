import type { SupabaseClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it } from 'vitest';

import { setBackendFactory } from '../backend/client';
import {
  archiveProject,
  createProject,
  editProject,
  fetchProjectChats,
  PROJECT_NOT_CHANGED,
  removeProjectMember,
  setProjectMemberRole,
  startProjectTeamChat,
  unarchiveProject,
} from './projects';

afterEach(() => setBackendFactory(null));

interface Call {
  table: string;
  op: string;
  payload?: unknown;
}

/**
 * A backend that records each table operation and answers it with
 * `answer(call)` ({data, error}); reads answer `[]` by default.
 */
function fakeBackend(answer: (call: Call) => { data?: unknown; error?: unknown } | undefined) {
  const calls: Call[] = [];
  setBackendFactory(
    () =>
      ({
        from(table: string) {
          let call: Call = { table, op: 'select' };
          const result = () => ({ data: null, error: null, ...(answer(call) ?? {}) });
          const chain: Record<string, unknown> = {};
          for (const op of ['insert', 'update', 'delete', 'upsert']) {
            chain[op] = (payload: unknown) => {
              call = { table, op, payload };
              calls.push(call);
              return chain;
            };
          }
          for (const op of ['select', 'eq', 'in', 'is', 'order', 'limit', 'or']) {
            chain[op] = () => {
              if (op === 'select' && !calls.includes(call)) calls.push(call);
              return chain;
            };
          }
          chain.single = async () => result();
          chain.maybeSingle = async () => result();
          chain.then = (resolve: (v: unknown) => void, reject: (e: unknown) => void) =>
            Promise.resolve(result()).then(resolve, reject);
          return chain;
        },
      }) as unknown as SupabaseClient,
  );
  return calls;
}

describe('projects', () => {
  it.each([
    ['no prompt', undefined, null],
    ['a blank prompt', '  \n', null],
    ['a prompt', 'Plan the launch.', 'Plan the launch.'],
  ])('a project created with %s stores %j as its system prompt', async (_, prompt, stored) => {
    const calls = fakeBackend(() => ({ data: { id: 'p1', name: 'P' } }));
    await createProject('acc', 'u1', { name: 'P', systemPrompt: prompt });
    expect(calls[0]).toMatchObject({
      table: 'desktop_projects',
      op: 'insert',
      payload: { account_id: 'acc', owner_id: 'u1', name: 'P', system_prompt: stored },
    });
  });

  it('refuses to write without a signed-in user', async () => {
    const calls = fakeBackend(() => undefined);
    await expect(createProject('acc', null, { name: 'P' })).rejects.toThrow('Not authenticated');
    expect(calls).toEqual([]);
  });

  it('reads no project chats from a backend without the column, and fails on other errors', async () => {
    fakeBackend(() => ({ error: { code: '42703', message: 'column project_id does not exist' } }));
    await expect(fetchProjectChats('p1')).resolves.toEqual([]);
    fakeBackend(() => ({ error: { code: '42501', message: 'permission denied' } }));
    await expect(fetchProjectChats('p1')).rejects.toThrow('permission denied');
  });

  it('keeps a started team chat when some members could not be added, and says which', async () => {
    const calls = fakeBackend((call) => {
      if (call.table === 'desktop_chats') return { data: { id: 'c1', title: 'T', created_at: '' } };
      const rows = call.payload as { user_id: string }[] | undefined;
      if (call.table === 'desktop_chat_members' && rows?.[0]?.user_id === 'bad')
        return { error: { message: 'violates row-level security policy' } };
      return undefined;
    });
    const started = await startProjectTeamChat('acc', 'p1', 'me', 'T', ['ok', 'bad', 'me', 'ok']);
    expect(started).toEqual({
      chatId: 'c1',
      failed: [{ userId: 'bad', error: 'violates row-level security policy' }],
    });
    expect(calls.find((c) => c.table === 'desktop_chats')?.payload).toMatchObject({
      is_team_chat: true,
      project_id: 'p1',
      title: 'T',
    });
    // Each person once: the creator as owner, the others as contributors.
    const added = calls
      .filter((c) => c.table === 'desktop_chat_members' && c.op === 'insert')
      .flatMap((c) => c.payload as { user_id: string; role: string }[])
      .map((r) => `${r.user_id}:${r.role}`);
    expect(added.sort()).toEqual(['bad:contributor', 'me:owner', 'ok:contributor']);
  });
});

describe('writes the row rules refuse', () => {
  // A refused update or delete matches no row and returns none.
  it.each([
    ['archiving', () => archiveProject('p1')],
    ['unarchiving', () => unarchiveProject('p1')],
    ['editing', () => editProject('p1', { name: 'New', description: '', systemPrompt: '' })],
    ['re-roling a member', () => setProjectMemberRole('p1', 'u1', 'viewer')],
    ['removing a member', () => removeProjectMember('p1', 'u1')],
  ])('%s is reported, not taken for success', async (_name, write) => {
    fakeBackend(() => ({ data: [] }));
    await expect(write()).rejects.toThrow(PROJECT_NOT_CHANGED);
  });

  it('editing without a name is refused before anything is sent', async () => {
    const calls = fakeBackend(() => ({ data: [{ id: 'p1' }] }));
    await expect(
      editProject('p1', { name: '  ', description: 'd', systemPrompt: '' }),
    ).rejects.toThrow('A project needs a name.');
    expect(calls).toEqual([]);
  });

  it('an edit stores a blank prompt as none and a kept one as written', async () => {
    const calls = fakeBackend(() => ({ data: [{ id: 'p1' }] }));
    await editProject('p1', { name: ' Harbour ', description: ' ', systemPrompt: '  ' });
    await editProject('p1', { name: 'Harbour', description: 'Tides', systemPrompt: ' Be brief.' });
    expect(calls.map((c) => c.payload)).toEqual([
      { name: 'Harbour', description: null, system_prompt: null },
      { name: 'Harbour', description: 'Tides', system_prompt: ' Be brief.' },
    ]);
  });
});
