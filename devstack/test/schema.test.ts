// The backend schema on the test database (embedded, or PostgreSQL): the
// drivers' value types, migrations, seed and the row rules, checked as the
// seeded users.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { asClaims, migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';
import { accounts, users } from './seeded';

const { acme, beta } = accounts;

let db: Database;
const as = (user: string) => ({ sub: user, role: 'authenticated' });

before(async () => {
  db = await openTestDatabase();
  const applied = await migrate(db);
  assert.ok(applied.includes('platform/00_platform.sql'));
  assert.ok(applied.includes('seed/dev_seed.sql'));
});

after(async () => {
  await db.close();
});

describe('values', () => {
  // The REST layer and the services read catalogue arrays and counters
  // straight from the driver: both databases must give the same values.
  test('integers, arrays of catalogue types, JSON and times read alike on both databases', async () => {
    const r = await db.query<Record<string, unknown>>(
      `select 42::int8 as big, array[1, 2]::int8[] as bigs, '{a,b}'::name[] as names,
              array_agg(attname order by attnum) filter (where attnum in (1, 2)) as cols,
              '{"k": [1]}'::jsonb as doc, now() as at
         from pg_attribute where attrelid = 'public.accounts'::regclass`,
    );
    const row = r.rows[0]!;
    assert.equal(row.big, 42);
    assert.deepEqual(row.bigs, [1, 2]);
    assert.deepEqual(row.names, ['a', 'b']);
    assert.ok(
      Array.isArray(row.cols) && row.cols.length === 2,
      `catalogue columns: ${JSON.stringify(row.cols)}`,
    );
    assert.deepEqual(row.doc, { k: [1] });
    assert.ok(row.at instanceof Date);
  });
});

describe('migrations', () => {
  test('run once: a second start applies nothing and seeds nothing', async () => {
    assert.deepEqual(await migrate(db), []);
  });
});

describe('realtime publication', () => {
  test('carries the tables clients follow live, device keys among them', async () => {
    const tables = await db.query<{ tablename: string }>(
      "select tablename from pg_publication_tables where pubname = 'supabase_realtime' order by tablename",
    );
    const names = tables.rows.map((r) => r.tablename);
    assert.ok(names.includes('desktop_user_device_keys'));
    assert.ok(names.includes('desktop_chat_settings'), 'threads follow the protection live');
  });
});

describe('compliance key', () => {
  const point = {
    x: 'f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU',
    y: 'x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0',
  };
  const key = JSON.stringify({ kty: 'EC', crv: 'P-256', ...point });
  const set = (user: string, jwk: string) =>
    asClaims(db, as(user), (tx) =>
      tx.query("select desktop_set_compliance_key($1, $2, 'sha256:ab', '{}')", [acme, jwk]),
    ).catch((e: { code?: string }) => e.code);

  test('only an owner sets it, never with a private part; a second set is a rotation', async () => {
    assert.equal(await set(users.mark, key), '42501', 'a manager may not');
    assert.equal(await set(users.bea, key), '42501', 'an owner of another account may not');
    assert.equal(
      await set(users.olivia, JSON.stringify({ kty: 'EC', crv: 'P-256', ...point, d: 'secret' })),
      '22023',
    );
    assert.equal(await set(users.olivia, 'not json'), '22023');
    assert.equal(
      await set(users.olivia, JSON.stringify({ kty: 'EC', crv: 'P-256', x: 'eA', y: 'eQ' })),
      '22023',
      'not a P-256 point',
    );
    await set(users.olivia, key);
    await set(users.olivia, key);
    const row = await db.query<{ public_key: string; rotated: boolean; created_by: string }>(
      'select public_key, rotated_at is not null as rotated, created_by from desktop_account_compliance_keys where account_id = $1',
      [acme],
    );
    assert.deepEqual(row.rows, [{ public_key: key, rotated: true, created_by: users.olivia }]);
    const audit = await db.query<{ event_type: string }>(
      "select event_type from audit_logs where account_id = $1 and event_type like 'compliance_key.%' order by created_at",
      [acme],
    );
    assert.deepEqual(
      audit.rows.map((r) => r.event_type),
      ['compliance_key.provisioned', 'compliance_key.rotated'],
    );
    const anonymous = await asClaims(db, null, (tx) =>
      tx.query("select desktop_set_compliance_key($1, $2, 'f', '{}')", [acme, key]),
    ).catch((e: { code?: string }) => e.code);
    assert.equal(anonymous, '42501');
  });
});

describe('row rules', () => {
  test('a member sees the chats of her accounts that are hers or her team chats', async () => {
    const titles = await asClaims(db, as(users.mia), async (tx) =>
      (
        await tx.query<{ title: string }>('select title from desktop_chats order by title')
      ).rows.map((r) => r.title),
    );
    assert.deepEqual(titles, ['Acme team', 'Beta team', 'Welcome chat']);
    const bea = await asClaims(db, as(users.bea), async (tx) =>
      (await tx.query<{ title: string }>('select title from desktop_chats')).rows.map(
        (r) => r.title,
      ),
    );
    assert.deepEqual(
      bea.sort(),
      ['Beta private', 'Beta team'],
      'another account sees none of Acme',
    );
    const anonymous = await asClaims(db, null, (tx) =>
      tx.query('select 1 from desktop_chats'),
    ).catch((e) => e);
    assert.equal((anonymous as { code?: string }).code, '42501');
  });

  test('a chat’s messages are read by exactly those who see the chat', async () => {
    const chats = (await db.query<{ id: string }>('select id from desktop_chats')).rows;
    const added = await db.query<{ id: string }>(
      `insert into desktop_messages (chat_id, role, content)
       select id, 'assistant', '{"plaintext": "probe"}' from desktop_chats returning id`,
    );
    try {
      for (const user of Object.values(users)) {
        const [seen, read] = await asClaims(db, as(user), async (tx) => [
          (await tx.query<{ id: string }>('select id from desktop_chats order by id')).rows.map(
            (r) => r.id,
          ),
          (
            await tx.query<{ chat_id: string }>(
              `select distinct chat_id from desktop_messages
               where content ->> 'plaintext' = 'probe' order by chat_id`,
            )
          ).rows.map((r) => r.chat_id),
        ]);
        assert.ok(seen.length < chats.length, `${user} sees only some chats`);
        assert.deepEqual(read, seen, `messages read by ${user}`);
      }
    } finally {
      await db.query('delete from desktop_messages where id = any($1)', [
        added.rows.map((r) => r.id),
      ]);
    }
  });

  test('administrative functions refuse members without the role', async () => {
    const refused = await asClaims(db, as(users.victor), (tx) =>
      tx.query("select desktop_set_update_policy($1, 'auto', '{}')", [acme]),
    ).catch((e) => e);
    assert.equal((refused as { code?: string }).code, '42501');
    await asClaims(db, as(users.mark), (tx) =>
      tx.query(`select desktop_set_update_policy($1, 'auto', '{"platform": "Linux"}')`, [acme]),
    );
    const policy = await db.query<{ update_mode: string }>(
      'select update_mode from desktop_update_policy where account_id = $1',
      [acme],
    );
    assert.equal(policy.rows[0]?.update_mode, 'auto');
    const outsider = await asClaims(db, as(users.bea), (tx) =>
      tx.query("select set_desktop_encryption_mode($1, 'full_e2ee', '{}')", [acme]),
    ).catch((e) => e);
    assert.equal((outsider as { code?: string }).code, '42501');
  });

  test('permissions follow the role and single grants', async () => {
    const perms = (user: string, account: string) =>
      asClaims(
        db,
        as(user),
        async (tx) =>
          (
            await tx.query<{ p: string[] }>(
              'select get_current_user_desktop_permissions($1) as p',
              [account],
            )
          ).rows[0]?.p,
      );
    assert.ok((await perms(users.olivia, acme))?.includes('desktop.admin.panel'));
    assert.deepEqual(await perms(users.mia, acme), ['desktop.chat.use', 'desktop.mcp.view']);
    assert.deepEqual(await perms(users.bea, acme), []);
    await db.query(
      "insert into desktop_user_permissions (account_id, user_id, permission) values ($1, $2, 'desktop.admin.panel')",
      [acme, users.mia],
    );
    assert.ok((await perms(users.mia, acme))?.includes('desktop.admin.panel'));
    await db.query('delete from desktop_user_permissions where account_id = $1 and user_id = $2', [
      acme,
      users.mia,
    ]);
  });

  test('direct messages are numbered per conversation and read only by their two people', async () => {
    await asClaims(db, as(users.mia), (tx) =>
      tx.query(
        "insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, '{}')",
        [users.mia, users.mark],
      ),
    );
    await asClaims(db, as(users.mark), (tx) =>
      tx.query(
        "insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, '{}')",
        [users.mark, users.mia],
      ),
    );
    const conversation = [users.mia, users.mark].sort().join(':');
    const seqs = await asClaims(db, as(users.mia), async (tx) =>
      (
        await tx.query<{ seq: string }>(
          'select seq from desktop_im_range where conversation_id = $1 order by seq',
          [conversation],
        )
      ).rows.map((r) => Number(r.seq)),
    );
    assert.deepEqual(seqs, [1, 2]);
    const seeded = [users.olivia, users.mia].sort().join(':');
    const olivia = await asClaims(db, as(users.mark), async (tx) =>
      tx.query('select seq from desktop_im_range where conversation_id = $1', [seeded]),
    );
    assert.equal(olivia.rows.length, 0, 'a third person sees nothing of it');
    const stranger = await asClaims(db, as(users.bea), (tx) =>
      tx.query(
        "insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, '{}')",
        [users.bea, users.olivia],
      ),
    ).catch((e) => e);
    assert.equal(
      (stranger as { code?: string }).code,
      '42501',
      'no messages to people outside your accounts',
    );
  });

  test('account members and sessions come back in the shapes the client reads', async () => {
    const members = await asClaims(
      db,
      as(users.mia),
      async (tx) =>
        (
          await tx.query<{ name: string; role: string }>(
            "select * from get_account_members('acme')",
          )
        ).rows,
    );
    assert.equal(members.length, 4);
    assert.deepEqual(Object.keys(members[0] ?? {}), [
      'user_id',
      'name',
      'email',
      'picture_url',
      'role',
    ]);
    const summary = await asClaims(
      db,
      as(users.mia),
      async (tx) =>
        (
          await tx.query<{ s: { pending_checkpoints: number } }>(
            'select mcp_hub_admin_summary($1) as s',
            [acme],
          )
        ).rows[0]?.s,
    );
    assert.equal(summary?.pending_checkpoints, 1);
    assert.deepEqual(
      await asClaims(
        db,
        as(users.mia),
        async (tx) =>
          (await tx.query('select title from desktop_chats where account_id = $1', [beta])).rows,
      ),
      [{ title: 'Beta team' }],
    );
  });
});

describe('function privileges', () => {
  const call = (claims: ReturnType<typeof as> | null, sql: string, params: unknown[] = []) =>
    asClaims(db, claims, (tx) => tx.query(sql, params)).then(
      () => 'ok',
      (e: { code?: string; message?: string }) => e.code ?? e.message,
    );

  test('internal helpers are closed to every caller: no forged audit entries', async () => {
    const forge = `select public.write_audit($1, 'admin.forged', 'account', 'x', 'forged')`;
    const cases: [string, ReturnType<typeof as> | null, string, unknown[]][] = [
      ['anonymous, another tenant', null, forge, [beta]],
      ['a member, her own tenant', as(users.mia), forge, [acme]],
      ['an owner, her own tenant', as(users.olivia), forge, [acme]],
      ['a member asking for admin', as(users.mia), 'select public.require_admin($1)', [acme]],
      [
        'a member deciding a release directly',
        as(users.mia),
        "select public.decide_desktop_release(gen_random_uuid(), true, null, '{}')",
        [],
      ],
      ['anonymous reading members', null, "select * from public.get_account_members('acme')", []],
    ];
    for (const [who, claims, sql, params] of cases)
      assert.equal(await call(claims, sql, params), '42501', who);
    const forged = await db.query("select 1 from audit_logs where event_type = 'admin.forged'");
    assert.equal(forged.rows.length, 0);
  });

  test('the client still calls its functions, and row rules still use their helpers', async () => {
    assert.equal(
      await call(as(users.mia), 'select * from public.get_current_user_desktop_permissions($1)', [
        acme,
      ]),
      'ok',
    );
    assert.equal(
      await call(as(users.mia), "select * from public.get_account_members('acme')"),
      'ok',
    );
    assert.equal(await call(as(users.mia), 'select * from public.get_my_desktop_sessions()'), 'ok');
    // An owner's administrative call writes its audit entry through the closed helper.
    assert.equal(
      await call(as(users.olivia), "select public.desktop_refresh_cache($1, '{}')", [acme]),
      'ok',
    );
    const projects = await asClaims(db, as(users.mia), (tx) =>
      tx.query('select name from desktop_projects'),
    );
    assert.ok(projects.rows.length > 0);
  });

  test('a function added later starts closed', async () => {
    await db.exec(
      'create function public.added_later() returns int language sql as $$ select 1 $$',
    );
    try {
      assert.equal(await call(as(users.olivia), 'select public.added_later()'), '42501');
      assert.equal(await call(null, 'select public.added_later()'), '42501');
    } finally {
      await db.exec('drop function public.added_later()');
    }
  });
});

describe('device keys', () => {
  test('a user only marks her key as seen; a revoked key stays revoked', async () => {
    const key = await db.query<{ id: string }>(
      "select id from desktop_user_device_keys where device_id = 'dev-mia-laptop'",
    );
    const id = key.rows[0]!.id;
    const update = (set: string) =>
      asClaims(db, as(users.mia), (tx) =>
        tx.query(`update desktop_user_device_keys set ${set} where id = $1`, [id]),
      ).then(
        (r) => `rows ${r.affectedRows ?? '?'}`,
        (e: { code?: string }) => e.code,
      );
    assert.equal(await update('last_seen_at = now()'), 'rows 1');
    await asClaims(db, as(users.olivia), (tx) =>
      tx.query("select desktop_revoke_device_key($1, $2, '{}')", [acme, id]),
    );
    const attempts: [string, string][] = [
      ['revoked_at = null', 'un-revoke it'],
      [`public_key = '{"kty":"EC"}'`, 'swap its public key'],
      [`account_id = '${beta}'`, 'move it to another account'],
      [`user_id = '${users.mark}'`, 'give it to another user'],
    ];
    for (const [set, what] of attempts) assert.equal(await update(set), '42501', what);
    // Not even the service itself clears a revocation.
    await assert.rejects(
      db.query('update desktop_user_device_keys set revoked_at = null where id = $1', [id]),
      /stays revoked/,
    );
    const after = await db.query<{ revoked_at: Date | null; account_id: string }>(
      'select revoked_at, account_id from desktop_user_device_keys where id = $1',
      [id],
    );
    assert.ok(after.rows[0]!.revoked_at);
    assert.equal(after.rows[0]!.account_id, acme);
  });
});

describe('tenants and membership', () => {
  const auditRows = (user: string) =>
    asClaims(db, as(user), (tx) =>
      tx.query('select 1 from audit_logs where account_id = $1', [acme]),
    ).then((r) => r.rows.length);

  test('a removed member loses the audit log an extra permission gave', async () => {
    await db.query(
      "insert into desktop_user_permissions (account_id, user_id, permission) values ($1, $2, 'desktop.audit.view')",
      [acme, users.victor],
    );
    try {
      assert.ok((await auditRows(users.victor)) > 0, 'the permission lets a viewer read it');
      await asClaims(db, as(users.olivia), (tx) =>
        tx.query("select desktop_remove_member($1, $2, '{}')", [acme, users.victor]),
      );
      assert.equal(await auditRows(users.victor), 0);
      const left = await db.query(
        'select 1 from desktop_user_permissions where account_id = $1 and user_id = $2',
        [acme, users.victor],
      );
      assert.equal(left.rows.length, 0, 'the removal took the permission with it');
      // A permission left from an earlier removal opens nothing either.
      await db.query(
        "insert into desktop_user_permissions (account_id, user_id, permission) values ($1, $2, 'desktop.audit.view')",
        [acme, users.victor],
      );
      assert.equal(await auditRows(users.victor), 0);
    } finally {
      await db.query('delete from desktop_user_permissions where user_id = $1', [users.victor]);
      await db.query(
        "insert into accounts_memberships (user_id, account_id, account_role) values ($1, $2, 'viewer') on conflict do nothing",
        [users.victor, acme],
      );
    }
  });

  test('a suspended member keeps role and chats but reaches nothing until reinstated', async () => {
    const call = (user: string, fn: string, target: string) =>
      asClaims(db, as(user), (tx) =>
        tx.query(`select ${fn}($1, $2, '{"platform": "Linux"}')`, [acme, target]),
      );
    const seesAcme = () =>
      asClaims(db, as(users.mark), (tx) =>
        tx.query('select 1 from accounts where id = $1', [acme]),
      ).then((r) => r.rows.length > 0);
    const mayChat = () =>
      asClaims(db, as(users.mark), (tx) =>
        tx.query('select get_current_user_desktop_permissions($1) as p', [acme]),
      ).then((r) => (r.rows[0] as { p: string[] }).p.includes('desktop.chat.use'));

    await assert.rejects(call(users.mark, 'desktop_suspend_member', users.olivia), /only an owner/);
    await assert.rejects(call(users.olivia, 'desktop_suspend_member', users.olivia), /yourself/);
    await call(users.olivia, 'desktop_suspend_member', users.mark);
    try {
      assert.equal(await seesAcme(), false, 'no access while suspended');
      assert.equal(await auditRows(users.mark), 0);
      assert.equal(await mayChat(), false);
      await assert.rejects(
        asClaims(db, as(users.mark), (tx) =>
          tx.query("select desktop_change_member_role($1, $2, 'viewer', '{}')", [acme, users.mia]),
        ),
        /insufficient privilege/,
      );
      const listed = await asClaims(db, as(users.olivia), (tx) =>
        tx.query('select name, account_role from desktop_suspended_members($1)', [acme]),
      );
      assert.deepEqual(
        listed.rows,
        [{ name: 'Mark Manager', account_role: 'manager' }],
        'the role is kept',
      );
      await assert.rejects(call(users.mia, 'desktop_reinstate_member', users.mark), /privilege/);

      await call(users.olivia, 'desktop_reinstate_member', users.mark);
      assert.equal(await seesAcme(), true, 'access is back');
      assert.equal(await mayChat(), true);
      const role = await db.query(
        'select account_role from accounts_memberships where account_id = $1 and user_id = $2',
        [acme, users.mark],
      );
      assert.deepEqual(role.rows, [{ account_role: 'manager' }]);
      const trail = await db.query<{ event_type: string; metadata: unknown }>(
        `select event_type, metadata from audit_logs where account_id = $1 and resource_id = $2
           and event_type in ('member.suspended', 'member.reinstated') order by created_at, event_type desc`,
        [acme, users.mark],
      );
      assert.deepEqual(
        trail.rows.map((r) => r.event_type),
        ['member.suspended', 'member.reinstated'],
      );
      assert.deepEqual(trail.rows[0]!.metadata, { attribution: { platform: 'Linux' } });
      await assert.rejects(
        call(users.olivia, 'desktop_reinstate_member', users.mark),
        /not a suspended/,
      );
    } finally {
      await db.query(
        'delete from desktop_suspended_memberships where account_id = $1 and user_id = $2',
        [acme, users.mark],
      );
      await db.query(
        "insert into accounts_memberships (user_id, account_id, account_role) values ($1, $2, 'manager') on conflict do nothing",
        [users.mark, acme],
      );
    }
  });

  test('removing a suspended member ends the membership for good', async () => {
    const call = (fn: string) =>
      asClaims(db, as(users.olivia), (tx) =>
        tx.query(`select ${fn}($1, $2, '{}')`, [acme, users.victor]),
      );
    await call('desktop_suspend_member');
    try {
      await call('desktop_remove_member');
      const left = await db.query(
        `select 1 from accounts_memberships where account_id = $1 and user_id = $2
         union all select 1 from desktop_suspended_memberships where account_id = $1 and user_id = $2`,
        [acme, users.victor],
      );
      assert.equal(left.rows.length, 0);
      await assert.rejects(call('desktop_reinstate_member'), /not a suspended/);
    } finally {
      await db.query(
        "insert into accounts_memberships (user_id, account_id, account_role) values ($1, $2, 'viewer') on conflict do nothing",
        [users.victor, acme],
      );
    }
  });

  test('no row is moved into another tenant; its own updates still work', async () => {
    // Mia is in both accounts: her own project and chat must still stay in Acme.
    const update = (user: string, sql: string) =>
      asClaims(db, as(user), (tx) => tx.query(sql, [beta])).then(
        (r) => `rows ${r.affectedRows ?? '?'}`,
        (e: { code?: string }) => e.code,
      );
    const cases: [string, string, string][] = [
      [
        users.mia,
        "update desktop_projects set account_id = $1 where name = 'Q1 launch'",
        'a project',
      ],
      [
        users.mia,
        "update desktop_chats set account_id = $1 where title = 'Welcome chat'",
        'a chat',
      ],
      [
        users.olivia,
        'update gateway_alerts set account_id = $1, acknowledged_by = auth.uid()',
        'an alert',
      ],
    ];
    for (const [user, sql, what] of cases) assert.equal(await update(user, sql), '42501', what);
    assert.equal(
      await update(
        users.mia,
        "update desktop_projects set status = 'active' where name = 'Q1 launch' and $1::uuid is not null",
      ),
      'rows 1',
    );
  });

  test('a direct message keeps its id and audit record; only its read time changes', async () => {
    const dm = await db.query<{ id: string }>(
      'select id from desktop_direct_messages where recipient_id = $1 limit 1',
      [users.mia],
    );
    const id = dm.rows[0]?.id;
    assert.ok(id, 'the seed has a message to Mia');
    const update = (set: string) =>
      asClaims(db, as(users.mia), (tx) =>
        tx.query(`update desktop_direct_messages set ${set} where id = $1`, [id]),
      ).then(
        () => 'ok',
        (e: { code?: string }) => e.code,
      );
    assert.equal(await update('id = gen_random_uuid()'), '42501');
    assert.equal(await update(`dm_audit_metadata = '{"forged": true}'`), '42501');
    assert.equal(await update('read_at = now()'), 'ok');
  });
});

describe('chat turns', () => {
  const acmeTeam = '40000000-0000-4000-8000-000000000002';
  const welcome = '40000000-0000-4000-8000-000000000001';
  const run = (user: string, sql: string, params: unknown[]) =>
    asClaims(db, as(user), (tx) => tx.query(sql, params)).then(
      (r) => `rows ${r.affectedRows ?? '?'}`,
      (e: { code?: string }) => e.code,
    );
  const insert = (user: string, chat: string, role: string, sender: string | null) =>
    run(
      user,
      `insert into desktop_messages (chat_id, sender_id, role, content) values ($1, $2, $3, '{"plaintext": "x"}')`,
      [chat, sender, role],
    );

  test('a member writes only her own turns and the answers her client writes back', async () => {
    const cases: [string, string | null, string][] = [
      ['system', users.mia, '42501'],
      ['system', null, '42501'],
      ['assistant', users.mia, '42501'],
      ['user', users.mark, '42501'],
      ['user', null, '42501'],
      ['user', users.mia, 'rows 1'],
      ['assistant', null, 'rows 1'],
    ];
    for (const [role, sender, want] of cases)
      assert.equal(await insert(users.mia, acmeTeam, role, sender), want, `${role} by ${sender}`);
  });

  test('answers are never edited; only a chat’s owner deletes turns that are not hers', async () => {
    const answer = await db.query<{ id: string }>(
      `insert into desktop_messages (chat_id, sender_id, role, content)
       values ($1, null, 'assistant', '{"plaintext": "an answer"}') returning id`,
      [acmeTeam],
    );
    const id = answer.rows[0]!.id;
    const setContent = `update desktop_messages set content = '{"plaintext": "rewritten"}' where id = $1`;
    const remove = 'delete from desktop_messages where id = $1';
    assert.equal(await run(users.mia, setContent, [id]), 'rows 0', 'a member edits an answer');
    assert.equal(await run(users.olivia, setContent, [id]), 'rows 0', 'even the owner');
    assert.equal(await run(users.mia, remove, [id]), 'rows 0', 'a member deletes an answer');
    assert.equal(await run(users.olivia, remove, [id]), 'rows 1', 'the owner regenerates');

    // In her own chat Mia edits her question and regenerates the answer.
    const turns = await db.query<{ id: string; role: string }>(
      'select id, role from desktop_messages where chat_id = $1',
      [welcome],
    );
    const question = turns.rows.find((t) => t.role === 'user')!.id;
    const reply = turns.rows.find((t) => t.role === 'assistant')!.id;
    assert.equal(await run(users.mia, setContent, [question]), 'rows 1');
    assert.equal(await run(users.mia, setContent, [reply]), 'rows 0');
    assert.equal(await run(users.mia, remove, [reply]), 'rows 1');
  });

  test('a new version of a turn moves the old one aside with what follows, and back on choosing it', async () => {
    const chat = (
      await db.query<{ id: string }>(
        `insert into desktop_chats (account_id, owner_id, title, is_team_chat)
         values ($1, $2, 'Versions', false) returning id`,
        [acme, users.mia],
      )
    ).rows[0]!.id;
    const ids = { q: '', a: '', a2: '', q2: '' };
    const put = async (role: string, text: string, at: string, replaces: string | null = null) => {
      const id = (await db.query<{ id: string }>('select gen_random_uuid() as id')).rows[0]!.id;
      const result = await run(
        users.mia,
        `insert into desktop_messages (id, chat_id, sender_id, role, content, created_at, replaces)
         values ($1, $2, $3, $4, jsonb_build_object('plaintext', $5::text), $6, $7)
         on conflict (id) do nothing`,
        [id, chat, role === 'user' ? users.mia : null, role, text, at, replaces],
      );
      return { id, result };
    };
    const state = async () => {
      const shown = await db.query<{ text: string; of: string | null }>(
        `select content->>'plaintext' as text, version_of as of from desktop_messages
         where chat_id = $1 order by created_at`,
        [chat],
      );
      const aside = await db.query<{ text: string; head: string }>(
        `select v.content->>'plaintext' as text, h.content->>'plaintext' as head
         from desktop_message_versions v join desktop_message_versions h on h.id = v.branch_head
         where v.chat_id = $1 order by v.created_at`,
        [chat],
      );
      return {
        shown: shown.rows.map((r) => r.text).join(' '),
        aside: aside.rows.map((r) => `${r.text}<${r.head}`).join(' '),
      };
    };
    const choose = (id: string, who = users.mia) =>
      run(who, 'select public.choose_turn_version($1)', [id]).then((r) =>
        r?.startsWith('rows') ? 'done' : r,
      );

    ids.q = (await put('user', 'Q', '2026-01-01T10:00:00Z')).id;
    ids.a = (await put('assistant', 'A', '2026-01-01T10:00:01Z')).id;
    const regenerated = await put('assistant', 'A2', '2026-01-01T10:01:00Z', ids.a);
    ids.a2 = regenerated.id;
    assert.equal(regenerated.result, 'rows 1');
    assert.deepEqual(await state(), { shown: 'Q A2', aside: 'A<A' });
    const of = await db.query<{ of: string }>(
      'select version_of as of from desktop_messages where id = $1',
      [ids.a2],
    );
    assert.equal(of.rows[0]!.of, ids.a, 'the new answer is a version of the first');

    // The writer repeating the same insert changes nothing.
    await run(
      users.mia,
      `insert into desktop_messages (id, chat_id, role, content, replaces)
       values ($1, $2, 'assistant', '{"plaintext": "A2"}', $3) on conflict (id) do nothing`,
      [ids.a2, chat, ids.a],
    );
    assert.deepEqual(await state(), { shown: 'Q A2', aside: 'A<A' });

    ids.q2 = (await put('user', 'Q2', '2026-01-01T10:02:00Z', ids.q)).id;
    assert.deepEqual(await state(), { shown: 'Q2', aside: 'Q<Q A<A A2<Q' });

    const steps: [string, string, { shown: string; aside: string }][] = [
      [
        'back to the first question, with the answer shown last',
        ids.q,
        { shown: 'Q A2', aside: 'A<A Q2<Q2' },
      ],
      ['the first answer', ids.a, { shown: 'Q A', aside: 'A2<A2 Q2<Q2' }],
      ['the edited question again', ids.q2, { shown: 'Q2', aside: 'Q<Q A<Q A2<A2' }],
    ];
    for (const [what, id, want] of steps) {
      assert.equal(await choose(id), 'done', what);
      assert.deepEqual(await state(), want, what);
    }
    // A turn that is not shown any more cannot be replaced; a version not aside is not chosen.
    assert.equal((await put('assistant', 'A3', '2026-01-01T10:03:00Z', ids.a)).result, 'P0001');
    assert.equal(await choose(ids.q2), 'P0002');
    assert.equal(await choose(ids.q, users.mark), 'P0002', 'outside the chat');
    assert.deepEqual(await state(), { shown: 'Q2', aside: 'Q<Q A<Q A2<A2' });
  });

  test('a fork copies every turn up to the message into the caller’s new chat, or none', async () => {
    const newChat = async (owner: string, title: string) =>
      (
        await db.query<{ id: string }>(
          `insert into desktop_chats (account_id, owner_id, title, is_team_chat)
           values ($1, $2, $3, true) returning id`,
          [acme, owner, title],
        )
      ).rows[0]!.id;
    const source = await newChat(users.olivia, 'Source');
    await db.query(
      `insert into desktop_chat_members (chat_id, user_id, role) values ($1, $2, 'owner'), ($1, $3, 'member')`,
      [source, users.olivia, users.mia],
    );
    const turn = async (
      sender: string | null,
      role: string,
      content: object,
      at: string,
      replyTo: string | null = null,
    ) =>
      (
        await db.query<{ id: string }>(
          `insert into desktop_messages (chat_id, sender_id, role, content, created_at, reply_to)
           values ($1, $2, $3, $4, $5, $6) returning id`,
          [source, sender, role, JSON.stringify(content), at, replyTo],
        )
      ).rows[0]!.id;
    const q1 = await turn(users.olivia, 'user', { plaintext: 'hers' }, '2026-01-01T10:00:00Z');
    await turn(null, 'assistant', { plaintext: 'answer to hers' }, '2026-01-01T10:00:01Z', q1);
    const sealed = await turn(
      users.mia,
      'user',
      { iv: 'i', ciphertext: 'c' },
      '2026-01-01T10:00:02Z',
    );
    await turn(users.olivia, 'user', { plaintext: 'after the fork point' }, '2026-01-01T10:00:03Z');
    const fork = await newChat(users.mia, 'Source (fork)');
    const copy = (who: string, to: string, contents: object) =>
      run(who, 'select public.copy_chat_turns($1, $2, $3, $4)', [
        source,
        sealed,
        to,
        JSON.stringify(contents),
      ]);
    const cases: [string, string, string, object, string][] = [
      ['an encrypted turn not sealed again', users.mia, fork, {}, 'P0001'],
      [
        'into a chat that is not hers',
        users.olivia,
        fork,
        { [sealed]: { iv: 'j', ciphertext: 'd' } },
        '42501',
      ],
      ['a content that is not an object', users.mia, fork, { [sealed]: 'text' }, 'P0001'],
    ];
    for (const [what, who, to, contents, want] of cases)
      assert.equal(await copy(who, to, contents), want, what);
    const none = await db.query('select 1 from desktop_messages where chat_id = $1', [fork]);
    assert.equal(none.rows.length, 0, 'nothing copied by a refused fork');

    assert.match(
      String(await copy(users.mia, fork, { [sealed]: { iv: 'j', ciphertext: 'd' } })),
      /^rows/,
    );
    const copied = await db.query<{
      role: string;
      sender: string | null;
      content: object;
      answers: boolean;
    }>(
      `select m.role, m.sender_id as sender, m.content,
              (m.reply_to is not null and q.chat_id = m.chat_id) as answers
       from desktop_messages m left join desktop_messages q on q.id = m.reply_to
       where m.chat_id = $1 order by m.created_at`,
      [fork],
    );
    assert.deepEqual(copied.rows, [
      { role: 'user', sender: users.olivia, content: { plaintext: 'hers' }, answers: false },
      { role: 'assistant', sender: null, content: { plaintext: 'answer to hers' }, answers: true },
      { role: 'user', sender: users.mia, content: { iv: 'j', ciphertext: 'd' }, answers: false },
    ]);
    assert.equal(
      await copy(users.mia, fork, { [sealed]: { iv: 'j', ciphertext: 'd' } }),
      'P0001',
      'only into an empty chat',
    );
  });

  test('in a team chat a member replaces only turns that nobody else’s follow', async () => {
    const chat = (
      await db.query<{ id: string }>(
        `insert into desktop_chats (account_id, owner_id, title, is_team_chat)
         values ($1, $2, 'Team versions', true) returning id`,
        [acme, users.olivia],
      )
    ).rows[0]!.id;
    await db.query(
      `insert into desktop_chat_members (chat_id, user_id, role) values ($1, $2, 'owner'), ($1, $3, 'member')`,
      [chat, users.olivia, users.mia],
    );
    const question = async (who: string, text: string, at: string) =>
      (
        await db.query<{ id: string }>(
          `insert into desktop_messages (chat_id, sender_id, role, content, created_at)
           values ($1, $2, 'user', jsonb_build_object('plaintext', $3::text), $4) returning id`,
          [chat, who, text, at],
        )
      ).rows[0]!.id;
    const mine = await question(users.mia, 'mine', '2026-01-01T10:00:00Z');
    await question(users.olivia, 'hers', '2026-01-01T10:00:05Z');
    const edit = (who: string) =>
      run(
        who,
        `insert into desktop_messages (chat_id, sender_id, role, content, replaces)
         values ($1, $2, 'user', '{"plaintext": "edited"}', $3)`,
        [chat, who, mine],
      );
    assert.equal(await edit(users.mia), '42501', 'a member over the owner’s turn');
    assert.equal(await edit(users.olivia), '42501', 'the owner, another member’s question');
    const shown = await db.query('select 1 from desktop_messages where chat_id = $1', [chat]);
    assert.equal(shown.rows.length, 2, 'nothing moved');
  });
});

describe('notifications', () => {
  const run = (user: string, sql: string, params: unknown[] = []) =>
    asClaims(db, as(user), (tx) => tx.query(sql, params)).then(
      (r) => (/^select/.test(sql) ? 'ok' : `rows ${r.affectedRows ?? '?'}`),
      (e: { code?: string }) => e.code,
    );
  const seen = (user: string, id: string) =>
    asClaims(db, as(user), (tx) =>
      tx.query<{ dismissed: boolean }>(
        'select dismissed from desktop_my_notifications where id = $1',
        [id],
      ),
    ).then((r) => r.rows[0]?.dismissed);
  const byBody = async (body: string) =>
    (await db.query<{ id: string }>('select id from notifications where body = $1', [body]))
      .rows[0]!.id;

  test('a member never rewrites a notification, and her dismissal is hers alone', async () => {
    const shared = await byBody('Gateway latency above 2 s for 5 minutes');
    const own = await byBody('A message of yours was redacted');
    assert.equal(
      await run(
        users.mia,
        "update notifications set body = 'Click here', link = 'https://evil.example' where id = $1",
        [shared],
      ),
      '42501',
    );
    assert.equal(
      await run(users.mia, 'update notifications set dismissed = true where id = $1', [shared]),
      'rows 0',
    );

    assert.equal(await run(users.mia, 'select dismiss_notification($1)', [shared]), 'ok');
    assert.equal(await seen(users.mia, shared), true);
    assert.equal(await seen(users.olivia, shared), false, 'still there for everyone else');
    assert.equal(await run(users.mia, 'select dismiss_notification($1)', [own]), 'ok');
    assert.equal(await seen(users.mia, own), true);
    assert.equal(
      await run(users.bea, 'select dismiss_notification($1)', [shared]),
      '42501',
      'another tenant',
    );
    const body = await db.query<{ body: string }>('select body from notifications where id = $1', [
      shared,
    ]);
    assert.equal(body.rows[0]!.body, 'Gateway latency above 2 s for 5 minutes');
  });

  test('"Clear All" dismisses what the caller sees, for the caller only', async () => {
    const shared = await byBody('Brindlecot 1.9.8 is available');
    const acme = '10000000-0000-4000-8000-00000000000a';
    const clear = (user: string, account: string) =>
      asClaims(db, as(user), (tx) =>
        tx.query<{ n: number }>('select dismiss_all_notifications($1) as n', [account]),
      ).then((r) => r.rows[0]!.n);
    assert.equal(await clear(users.bea, acme), 0, 'another tenant reaches nothing');
    assert.equal(await seen(users.olivia, shared), false);
    assert.ok((await clear(users.mia, acme)) >= 1);
    assert.equal(await seen(users.mia, shared), true);
    assert.equal(await seen(users.olivia, shared), false, 'still there for everyone else');
    assert.equal(await clear(users.mia, acme), 0, 'nothing left to dismiss');
  });
});

describe('checkpoints', () => {
  test('an expired checkpoint is settled by nobody; a current one by those allowed', async () => {
    const add = async (expiresIn: string) =>
      (
        await db.query<{ id: string }>(
          `insert into mcp_checkpoints (account_id, tool_namespace, expires_at)
           values ('10000000-0000-4000-8000-00000000000a', 'crm', now() + $1::interval) returning id`,
          [expiresIn],
        )
      ).rows[0]!.id;
    const resolve = (user: string, id: string) =>
      asClaims(db, as(user), (tx) =>
        tx.query("select resolve_checkpoint($1, true, 'fine')", [id]),
      ).then(
        () => 'ok',
        (e: { code?: string }) => e.code,
      );
    const expired = await add('-1 minute');
    const current = await add('1 hour');
    assert.equal(await resolve(users.olivia, expired), 'P0001');
    assert.equal(await resolve(users.mia, current), '42501', 'a member may not');
    assert.equal(await resolve(users.olivia, current), 'ok');
    const status = await db.query<{ id: string; status: string }>(
      'select id, status from mcp_checkpoints where id = any($1::uuid[])',
      [[expired, current]],
    );
    assert.deepEqual(Object.fromEntries(status.rows.map((r) => [r.id, r.status])), {
      [expired]: 'pending',
      [current]: 'approved',
    });
  });
});
