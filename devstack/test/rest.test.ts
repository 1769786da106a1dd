// The backend's REST interface through the real @supabase/supabase-js
// client, as the desktop client uses it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import ws from 'ws';

import type { Backend } from '../src/backend/backend';
import type { Database } from '../src/db';
import { ANON, startTestBackend, type TestBackend } from './harness';
import { accounts, users } from './seeded';

const { acme } = accounts;

let t: TestBackend;
let db: Database;
let backend: Backend;

before(async () => {
  t = await startTestBackend();
  db = t.db;
  backend = t.backend;
});

after(async () => {
  await t.close();
});

const clientFor = (
  user: string | null,
  extra: Record<string, unknown> = {},
): Promise<SupabaseClient> => t.clientFor(user, extra);

describe('reads', () => {
  test('embed the joined account, as the session loader reads memberships', async () => {
    const mia = await clientFor(users.mia);
    const { data, error } = await mia
      .from('accounts_memberships')
      .select('account_id, account_role, accounts(id, name, slug, is_personal_account)')
      .eq('user_id', users.mia)
      .order('account_id');
    assert.equal(error, null);
    assert.deepEqual(
      data?.map((r) => [r.account_role, (r.accounts as unknown as { slug: string }).slug]),
      [
        ['member', 'acme'],
        ['member', 'beta'],
      ],
    );
  });

  test('inner embedding keeps only rows with a match', async () => {
    const olivia = await clientFor(users.olivia);
    const { data, error } = await olivia
      .from('account_providers')
      .select('provider_id, enabled, providers!inner(display_name)')
      .order('enabled');
    assert.equal(error, null);
    assert.deepEqual(
      data
        ?.map((r) => [(r.providers as unknown as { display_name: string }).display_name, r.enabled])
        .sort(),
      [
        ['Anthropic', true],
        ['Mistral', false],
        ['OpenAI', true],
      ],
    );
  });

  test('a filter on an embedded resource filters it, and with !inner the rows that embed it', async () => {
    const mia = await clientFor(users.mia);
    const slugs = (rows: unknown[] | null) =>
      rows?.map((r) => (r as { accounts: { slug: string } | null }).accounts?.slug ?? null).sort();
    const inner = await mia
      .from('accounts_memberships')
      .select('account_id, accounts!inner(slug)')
      .eq('user_id', users.mia)
      .eq('accounts.slug', 'acme');
    assert.equal(inner.error, null);
    assert.deepEqual(slugs(inner.data), ['acme']);

    const outer = await mia
      .from('accounts_memberships')
      .select('account_id, accounts(slug)')
      .eq('user_id', users.mia)
      .eq('accounts.slug', 'acme');
    assert.equal(outer.error, null);
    assert.deepEqual(slugs(outer.data), ['acme', null]);

    const stray = await mia
      .from('accounts_memberships')
      .select('account_id')
      .eq('accounts.slug', 'acme');
    assert.equal(stray.error?.code, 'PGRST108');
  });

  test('filters, JSON paths, ordering, ranges and counts', async () => {
    const mia = await clientFor(users.mia);
    const cases: [string, () => PromiseLike<{ data: unknown[] | null; error: unknown }>, number][] =
      [
        ['eq', () => mia.from('desktop_chats').select('id').eq('title', 'Welcome chat'), 1],
        ['neq', () => mia.from('desktop_chats').select('id').neq('title', 'Welcome chat'), 2],
        [
          'in',
          () =>
            mia.from('desktop_chats').select('id').in('title', ['Welcome chat', 'Acme team', 'x']),
          2,
        ],
        ['is', () => mia.from('desktop_chats').select('id').is('project_id', null), 3],
        ['ilike', () => mia.from('desktop_chats').select('id').ilike('title', '%TEAM%'), 2],
        [
          'or',
          () =>
            mia.from('desktop_chats').select('id').or('title.eq.Welcome chat,is_team_chat.is.true'),
          3,
        ],
        [
          'json path',
          () => mia.from('desktop_messages').select('id').ilike('content->>plaintext', '%can you%'),
          1,
        ],
        ['gte date', () => mia.from('audit_logs').select('id').gte('created_at', '2000-01-01'), 0],
      ];
    for (const [name, run, n] of cases) {
      const { data, error } = await run();
      assert.equal(error, null, name);
      assert.equal(data?.length, n, name);
    }
    const page = await mia
      .from('desktop_messages')
      .select('role, text:content->>plaintext', { count: 'exact' })
      .order('created_at', { ascending: true })
      .range(1, 1);
    assert.equal(page.error, null);
    assert.equal(page.count, 3);
    // Oldest first: the team chat's welcome, then the AI chat's question.
    assert.deepEqual(page.data, [{ role: 'user', text: 'What can you do?' }]);
    const head = await mia.from('desktop_messages').select('*', { count: 'exact', head: true });
    assert.equal(head.count, 3);
    assert.equal(head.data, null);
  });

  test('single objects, and PostgREST errors', async () => {
    const mia = await clientFor(users.mia);
    const one = await mia.from('accounts').select('slug').eq('id', acme).single();
    assert.deepEqual(one.data, { slug: 'acme' });
    const none = await mia.from('accounts').select('slug').eq('slug', 'nope').maybeSingle();
    assert.equal(none.data, null);
    assert.equal(none.error, null);
    const many = await mia.from('accounts').select('slug').single();
    assert.equal(many.error?.code, 'PGRST116');
    const column = await mia.from('accounts').select('nope');
    assert.equal(column.error?.code, '42703');
    const table = await mia.from('no_such_table').select('*');
    assert.equal(table.status, 404);
  });
});

describe('writes', () => {
  test('insert, upsert on conflict, update and delete under the row rules', async () => {
    const mia = await clientFor(users.mia);
    const created = await mia
      .from('desktop_chats')
      .insert({ account_id: acme, owner_id: users.mia, title: 'Draft' })
      .select('id, title')
      .single();
    assert.equal(created.error, null);
    const id = (created.data as { id: string }).id;

    const quiet = await mia
      .from('desktop_messages')
      .insert({ chat_id: id, sender_id: users.mia, content: { plaintext: 'hi' } });
    assert.equal(quiet.error, null);
    assert.equal(quiet.status, 201);

    for (let i = 0; i < 2; i++) {
      const up = await mia
        .from('desktop_onboarding_status')
        .upsert(
          { user_id: users.mia, step_id: 'review_audit', completed: i === 1 },
          { onConflict: 'user_id,step_id' },
        );
      assert.equal(up.error, null);
    }
    const steps = await mia
      .from('desktop_onboarding_status')
      .select('step_id, completed')
      .eq('step_id', 'review_audit');
    assert.deepEqual(steps.data, [{ step_id: 'review_audit', completed: true }]);

    const renamed = await mia
      .from('desktop_chats')
      .update({ title: 'Renamed' })
      .eq('id', id)
      .select('title');
    assert.deepEqual(renamed.data, [{ title: 'Renamed' }]);

    const bea = await clientFor(users.bea);
    const theirs = await bea
      .from('desktop_chats')
      .update({ title: 'Hijacked' })
      .eq('id', id)
      .select('title');
    assert.deepEqual(theirs.data, [], 'another account changes nothing');
    const forged = await bea
      .from('desktop_chats')
      .insert({ account_id: acme, owner_id: users.bea, title: 'x' });
    assert.equal(forged.error?.code, '42501');

    const gone = await mia.from('desktop_chats').delete().eq('id', id).select('id');
    assert.equal(gone.data?.length, 1);
  });
});

describe('timestamps', () => {
  // Edit and re-run removes what came after a message by its created_at,
  // read back through this interface.
  test('a created_at read back filters exactly: later rows match, the row itself does not', async () => {
    const mia = await clientFor(users.mia);
    const chat = await mia
      .from('desktop_chats')
      .insert({ account_id: acme, owner_id: users.mia })
      .select('id')
      .single();
    const chatId = (chat.data as { id: string }).id;
    for (const text of ['first', 'second', 'third']) {
      const r = await mia
        .from('desktop_messages')
        .insert({ chat_id: chatId, sender_id: users.mia, content: { plaintext: text } });
      assert.equal(r.error, null);
    }
    const rows = await mia
      .from('desktop_messages')
      .select('id, created_at, content')
      .eq('chat_id', chatId)
      .order('created_at');
    const first = (rows.data as { created_at: string }[])[0]!;
    const later = await mia
      .from('desktop_messages')
      .select('content')
      .eq('chat_id', chatId)
      .gt('created_at', first.created_at);
    assert.deepEqual(
      later.data?.map((r) => (r.content as { plaintext: string }).plaintext),
      ['second', 'third'],
      `created_at as read: ${first.created_at}`,
    );
    await mia.from('desktop_chats').delete().eq('id', chatId);
  });
});

describe('functions', () => {
  test('return rows, arrays and objects; admin functions refuse other roles', async () => {
    const mia = await clientFor(users.mia);
    const members = await mia.rpc('get_account_members', { account_slug: 'acme' });
    assert.equal(members.error, null);
    assert.equal((members.data as unknown[]).length, 4);
    const perms = await mia.rpc('get_current_user_desktop_permissions', { p_account_id: acme });
    assert.deepEqual(perms.data, ['desktop.chat.use', 'desktop.mcp.view']);
    const summary = await mia.rpc('mcp_hub_admin_summary', { p_account_id: acme });
    assert.equal((summary.data as { pending_checkpoints: number }).pending_checkpoints, 1);

    const viewer = await clientFor(users.victor);
    const refused = await viewer.rpc('desktop_set_update_policy', {
      p_account_id: acme,
      p_new_mode: 'disabled',
      p_attribution: {},
    });
    assert.equal(refused.error?.code, '42501');
    const olivia = await clientFor(users.olivia);
    const done = await olivia.rpc('desktop_set_update_policy', {
      p_account_id: acme,
      p_new_mode: 'disabled',
      p_attribution: { platform: 'Linux' },
    });
    assert.equal(done.error, null);
    const unknown = await olivia.rpc('desktop_set_update_policy', { p_nope: 1 });
    assert.equal(unknown.error?.code, 'PGRST202');
  });
});

describe('tokens', () => {
  test('anonymous, forged and revoked tokens', async () => {
    const anonymous = await clientFor(null);
    const anon = await anonymous.from('desktop_chats').select('id');
    assert.equal(anon.error?.code, '42501');
    assert.equal(anon.status, 401);

    const forged = createClient(backend.url, ANON, {
      auth: { persistSession: false, autoRefreshToken: false },
      global: { headers: { Authorization: 'Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln' } },
      realtime: { transport: ws as never },
    });
    const refused = await forged.from('desktop_device_sessions').select('id').limit(1);
    assert.equal(refused.error?.code, 'PGRST301');

    const session = await db.query<{ id: string }>(
      "insert into desktop_device_sessions (user_id, device_name, platform) values ($1, 'laptop', 'Linux') returning id",
      [users.mia],
    );
    const sessionId = session.rows[0]!.id;
    const device = await clientFor(users.mia, { session_id: sessionId });
    const probe = await device.from('desktop_device_sessions').select('id').limit(1);
    assert.equal(probe.error, null);
    const mine = await device.rpc('get_my_desktop_sessions');
    assert.equal(
      (mine.data as { is_current_device: boolean }[]).filter((s) => s.is_current_device).length,
      1,
    );
    await db.query('update desktop_device_sessions set revoked_at = now() where id = $1', [
      sessionId,
    ]);
    const after = await device.from('desktop_device_sessions').select('id').limit(1);
    assert.equal(after.error?.code, 'PGRST301');
  });

  test('the app origin may call across origins; a wrong API key is refused', async () => {
    const pre = await fetch(`${backend.url}/rest/v1/desktop_chats`, {
      method: 'OPTIONS',
      headers: {
        Origin: 'app://localhost',
        'Access-Control-Request-Method': 'GET',
        'Access-Control-Request-Headers': 'apikey,authorization',
      },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'app://localhost');
    const other = await fetch(`${backend.url}/rest/v1/desktop_chats`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://evil.example' },
    });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
    const wrongKey = await fetch(`${backend.url}/rest/v1/accounts`, {
      headers: { apikey: 'nope' },
    });
    assert.equal(wrongKey.status, 401);
  });
});

describe('direct-message conversations', () => {
  test('one row per partner however old, with the unread count, only the caller’s own', async () => {
    const insert = (from: string, to: string, at: string, read = false) =>
      db.query(
        `insert into desktop_direct_messages (sender_id, recipient_id, content, created_at, read_at)
         values ($1, $2, '{}', $3, $4)`,
        [from, to, at, read ? at : null],
      );
    // An old conversation with Victor, then 120 newer messages with Mark.
    await insert(users.victor, users.olivia, '2026-01-01T09:00:00Z');
    for (let i = 0; i < 120; i++)
      await insert(
        users.mark,
        users.olivia,
        `2026-06-01T09:${String(i % 60).padStart(2, '0')}:00Z`,
        i > 2,
      );
    await insert(users.olivia, users.mark, '2026-06-02T10:00:00Z');
    const olivia = await clientFor(users.olivia);
    const { data, error } = await olivia.rpc('desktop_dm_conversations');
    assert.equal(error, null);
    const rows = (data as { partner_id: string; unread_count: number }[]).map((r) => [
      r.partner_id,
      Number(r.unread_count),
    ]);
    const mark = rows.findIndex(([p]) => p === users.mark);
    const victor = rows.findIndex(([p]) => p === users.victor);
    assert.deepEqual(rows[mark], [users.mark, 3]);
    assert.deepEqual(rows[victor], [users.victor, 1], 'an old conversation stays in the list');
    assert.ok(mark < victor, 'newest first');
    assert.equal(new Set(rows.map(([p]) => p)).size, rows.length, 'one row per partner');
    const bea = await clientFor(users.bea);
    const theirs = await bea.rpc('desktop_dm_conversations');
    assert.deepEqual(theirs.data, [], 'nobody else’s conversations');
  });
});

describe('team-chat read markers', () => {
  test('count what others wrote after the member last read the chat, per chat and member', async () => {
    const mia = await clientFor(users.mia);
    const mark = await clientFor(users.mark);
    const { data: chat } = await mia
      .from('desktop_chats')
      .insert({ account_id: acme, owner_id: users.mia, title: 'Reads', is_team_chat: true })
      .select('id')
      .single();
    const chatId = (chat as { id: string }).id;
    await mia.from('desktop_chat_members').insert([
      { chat_id: chatId, user_id: users.mia, role: 'owner', invited_by: users.mia },
      { chat_id: chatId, user_id: users.mark, role: 'contributor', invited_by: users.mia },
    ]);
    const say = async (who: SupabaseClient, sender: string, text: string) => {
      const { error } = await who
        .from('desktop_messages')
        .insert({ chat_id: chatId, sender_id: sender, content: { plaintext: text }, role: 'user' });
      assert.equal(error, null);
    };
    const unread = async (who: SupabaseClient) => {
      const { data, error } = await who.rpc('desktop_team_chat_unread', { p_account_id: acme });
      assert.equal(error, null);
      const row = (data as { chat_id: string; unread_count: number }[]).find(
        (r) => r.chat_id === chatId,
      );
      return Number(row?.unread_count);
    };
    await say(mia, users.mia, 'one');
    await say(mia, users.mia, 'two');
    assert.equal(await unread(mark), 2, 'since Mark joined');
    assert.equal(await unread(mia), 0, 'one’s own messages are never unread');
    assert.equal((await mark.rpc('desktop_mark_chat_read', { p_chat_id: chatId })).error, null);
    assert.equal(await unread(mark), 0);
    const since = await mark.rpc('desktop_team_chat_unread', { p_account_id: acme });
    const row = (since.data as { chat_id: string; read_since: string | null }[]).find(
      (r) => r.chat_id === chatId,
    );
    assert.ok(row?.read_since && Date.parse(row.read_since) > 0, 'the time the chat was read');
    await say(mia, users.mia, 'three');
    assert.equal(await unread(mark), 1);
    const bea = await clientFor(users.bea);
    const refused = await bea.rpc('desktop_mark_chat_read', { p_chat_id: chatId });
    assert.equal(refused.error?.code, '42501', 'only members mark a chat read');
  });
});

describe('leaving a team chat', () => {
  test('a member leaves by themselves; the owner cannot, and nobody leaves twice', async () => {
    const mia = await clientFor(users.mia);
    const mark = await clientFor(users.mark);
    const { data: chat } = await mia
      .from('desktop_chats')
      .insert({ account_id: acme, owner_id: users.mia, title: 'Leaving', is_team_chat: true })
      .select('id')
      .single();
    const chatId = (chat as { id: string }).id;
    await mia.from('desktop_chat_members').insert([
      { chat_id: chatId, user_id: users.mia, role: 'owner', invited_by: users.mia },
      { chat_id: chatId, user_id: users.mark, role: 'contributor', invited_by: users.mia },
    ]);
    assert.equal((await mia.rpc('desktop_leave_chat', { p_chat_id: chatId })).error?.code, '42501');
    assert.equal((await mark.rpc('desktop_leave_chat', { p_chat_id: chatId })).error, null);
    const seen = await mark.from('desktop_chats').select('id').eq('id', chatId);
    assert.deepEqual(seen.data, [], 'the chat is gone from the member’s list');
    assert.equal(
      (await mark.rpc('desktop_leave_chat', { p_chat_id: chatId })).error?.code,
      'P0002',
    );
  });
});

describe('chat activity', () => {
  test("a message by any member moves its chat's updated_at to the message's time, so the list orders by activity", async () => {
    const olivia = await clientFor(users.olivia);
    const mia = await clientFor(users.mia);
    const made = async (title: string) => {
      const { data, error } = await olivia
        .from('desktop_chats')
        .insert({ account_id: acme, owner_id: users.olivia, title, is_team_chat: true })
        .select('id, updated_at')
        .single();
      assert.equal(error, null);
      return data as { id: string; updated_at: string };
    };
    const busy = await made('Busy chat');
    const quiet = await made('Quiet chat');
    const members = await olivia.from('desktop_chat_members').insert([
      { chat_id: busy.id, user_id: users.olivia, role: 'owner' },
      { chat_id: busy.id, user_id: users.mia, role: 'member' },
    ]);
    assert.equal(members.error, null);
    // The older chat is talked in by a member who may not update the chat itself.
    const said = await mia
      .from('desktop_messages')
      .insert({
        chat_id: busy.id,
        sender_id: users.mia,
        role: 'user',
        content: { plaintext: 'news' },
      })
      .select('created_at')
      .single();
    assert.equal(said.error, null);
    const list = await olivia
      .from('desktop_chats')
      .select('id, updated_at')
      .in('id', [quiet.id, busy.id])
      .order('updated_at', { ascending: false });
    assert.equal(list.error, null);
    assert.deepEqual(
      list.data?.map((c) => c.id),
      [busy.id, quiet.id],
    );
    assert.equal(
      new Date(list.data![0]!.updated_at as string).getTime(),
      new Date((said.data as { created_at: string }).created_at).getTime(),
    );
  });
});
