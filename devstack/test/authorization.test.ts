// Attacks on the backend's rules, each as the role that would try it, next
// to the legitimate path that must keep working. Runs on the embedded
// database and on PostgreSQL alike.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { asClaims, migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';
import { accounts, users } from './seeded';

const { acme, beta } = accounts;
const { olivia, mark, mia, victor, bea } = users;
// Added by this file: a member of Acme who is a viewer of the Q1 project.
const paul = '00000000-0000-4000-8000-0000000000a1';
const q1 = '30000000-0000-4000-8000-000000000001';
const acmeTeam = '40000000-0000-4000-8000-000000000002';
const welcome = '40000000-0000-4000-8000-000000000001';
const liveSession = '50000000-0000-4000-8000-000000000001';
const revokedSession = '50000000-0000-4000-8000-000000000002';

const point = (n: number) => ({
  x: `${'A'.repeat(42)}${n}`,
  y: 'x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0',
});
const jwk = (n: number) => JSON.stringify({ kty: 'EC', crv: 'P-256', ...point(n) });

type Claims = Record<string, unknown> | null;
const as = (user: string, extra: Record<string, unknown> = {}): Claims => ({
  sub: user,
  role: 'authenticated',
  ...extra,
});

let db: Database;

/** "rows N" for a write, "n N" for a read, or the error's SQLSTATE. */
const run = (claims: Claims, sql: string, params: unknown[] = []) =>
  asClaims(db, claims, (tx) => tx.query(sql, params)).then(
    (r) =>
      /^\s*(select|with)/i.test(sql) ? `n ${r.rows.length}` : `rows ${r.affectedRows ?? '?'}`,
    (e: { code?: string; message?: string }) => e.code ?? String(e.message),
  );

type Case = [who: string, claims: Claims, sql: string, params: unknown[], expected: string];

async function table(cases: Case[]): Promise<void> {
  for (const [who, claims, sql, params, expected] of cases)
    assert.equal(await run(claims, sql, params), expected, who);
}

before(async () => {
  db = await openTestDatabase();
  await migrate(db);
  await db.query(
    `insert into auth.users (id, email, raw_user_meta_data) values ($1, 'paul@acme.example', '{"name": "Paul"}')`,
    [paul],
  );
  await db.query(
    "insert into accounts_memberships (user_id, account_id, account_role) values ($1, $2, 'member')",
    [paul, acme],
  );
  await db.query(
    "insert into desktop_project_members (project_id, user_id, role) values ($1, $2, 'viewer')",
    [q1, paul],
  );
  await db.query(
    "insert into desktop_chat_members (chat_id, user_id, role) values ($1, $2, 'member')",
    [acmeTeam, victor],
  );
  await db.query(
    `insert into desktop_device_sessions (id, user_id, account_id, device_name, revoked_at)
     values ($1, $3, $4, 'laptop', null), ($2, $3, $4, 'stolen laptop', now())`,
    [liveSession, revokedSession, mia, acme],
  );
  // Files as their uploaders left them.
  await db.query(
    `insert into storage.objects (bucket_id, name, owner, content) values
       ('desktop-files', $1, $3, 'plan'), ('desktop-files', $2, $3, 'attachment')`,
    [`projects/${q1}/plan.md`, `ephemeral/${acme}/1-notes.txt`, mia],
  );
});

after(async () => {
  await db.close();
});

describe('storage', () => {
  const read = 'select name from storage.objects where name = $1';
  const list = "select name from storage.objects where name like 'projects/%'";
  const plant = `insert into storage.objects (bucket_id, name, owner, content) values ('desktop-files', $1, $2, 'x')`;

  test('project files and attachments reach only those the tables let see them', async () => {
    const projectFile = `projects/${q1}/plan.md`;
    const attachment = `ephemeral/${acme}/1-notes.txt`;
    await table([
      ['a viewer outside the project downloads', as(victor), read, [projectFile], 'n 0'],
      ['a viewer outside the project lists', as(victor), list, [], 'n 0'],
      ['another tenant downloads', as(bea), read, [projectFile], 'n 0'],
      ['the project owner downloads', as(mia), read, [projectFile], 'n 1'],
      ['a project member lists', as(mark), list, [], 'n 1'],
      ['the account owner downloads', as(olivia), read, [projectFile], 'n 1'],
      ['a project viewer downloads', as(paul), read, [projectFile], 'n 1'],
      ['another member reads an attachment', as(mark), read, [attachment], 'n 0'],
      ['its uploader reads it', as(mia), read, [attachment], 'n 1'],
    ]);
  });

  test('only those who may add files plant them', async () => {
    await table([
      [
        'a viewer outside the project',
        as(victor),
        plant,
        [`projects/${q1}/evil.txt`, victor],
        '42501',
      ],
      ['a project viewer', as(paul), plant, [`projects/${q1}/evil.txt`, paul], '42501'],
      ['another tenant, as attachment', as(bea), plant, [`ephemeral/${acme}/x.txt`, bea], '42501'],
      ['under the older layout', as(mia), plant, [`${acme}/${q1}/x.txt`, mia], '42501'],
      ['in a folder of no project', as(mia), plant, [`projects/${acme}/x.txt`, mia], '42501'],
      ['a project member', as(mark), plant, [`projects/${q1}/notes.txt`, mark], 'rows 1'],
      [
        'an attachment of her own',
        as(victor),
        plant,
        [`ephemeral/${acme}/2-a.txt`, victor],
        'rows 1',
      ],
    ]);
  });

  test('an attachment shared into a chat is read by that chat’s members', async () => {
    const attachment = `ephemeral/${acme}/1-notes.txt`;
    await db.query(
      `insert into desktop_messages (chat_id, sender_id, role, content)
       values ($1, $2, 'user', jsonb_build_object('plaintext', 'see file', 'attachments',
               jsonb_build_array(jsonb_build_object('storage_path', $3::text))))`,
      [acmeTeam, mia, attachment],
    );
    await table([
      ['a member of the chat', as(mark), read, [attachment], 'n 1'],
      ['an account member outside the chat', as(paul), read, [attachment], 'n 0'],
    ]);
  });

  test('no caller learns which account owns a project id', async () => {
    await table([
      ['another tenant', as(bea), 'select public.path_account($1)', [`projects/${q1}/x`], '42501'],
      ['a member', as(mia), 'select public.path_account($1)', [`projects/${q1}/x`], '42501'],
    ]);
  });
});

describe('revoked sessions', () => {
  test('a revoked session’s token reads and writes nothing; a live one works', async () => {
    const stolen = as(mia, { session_id: revokedSession });
    const live = as(mia, { session_id: liveSession });
    const chats = 'select id from desktop_chats';
    const messages = 'select id from desktop_messages';
    const dms = 'select id from desktop_direct_messages';
    const sessions = 'select * from get_my_desktop_sessions()';
    const devices = 'select id from desktop_device_sessions';
    const members = "select * from get_account_members('acme')";
    const perms = 'select unnest(get_current_user_desktop_permissions($1))';
    const post = `insert into desktop_messages (chat_id, sender_id, role, content) values ($1, $2, 'user', '{"plaintext": "x"}')`;
    await table([
      ['chats', stolen, chats, [], 'PT401'],
      ['messages', stolen, messages, [], 'PT401'],
      ['direct messages', stolen, dms, [], 'PT401'],
      ['the probe of the revocation watcher', stolen, devices, [], 'PT401'],
      ['its own session list', stolen, sessions, [], 'n 0'],
      ['the member list', stolen, members, [], 'n 0'],
      ['permissions', stolen, perms, [acme], 'n 0'],
      ['posting', stolen, post, [welcome, mia], '42501'],
      [
        'an admin function',
        as(olivia, { session_id: revokedSession }),
        "select desktop_refresh_cache($1, '{}')",
        [acme],
        '42501',
      ],
      ['chats, live', live, chats, [], 'n 3'],
      ['session list, live', live, sessions, [], 'n 1'],
      ['without a session claim', as(mia), chats, [], 'n 3'],
    ]);
  });

  test('every table with row rules carries the session check, but the revocations', async () => {
    const tables = await db.query<{ name: string; checked: boolean }>(
      `select n.nspname || '.' || c.relname as name,
              exists (select 1 from pg_policies p where p.schemaname = n.nspname and p.tablename = c.relname
                        and p.policyname = 'live_session' and p.permissive = 'RESTRICTIVE') as checked
       from pg_class c join pg_namespace n on n.oid = c.relnamespace
       where c.relkind = 'r' and c.relrowsecurity
         and (n.nspname = 'public' or (n.nspname = 'storage' and c.relname = 'objects'))
       order by 1`,
    );
    const unchecked = tables.rows.filter((t) => !t.checked).map((t) => t.name);
    assert.deepEqual(
      unchecked,
      ['public.desktop_session_revocations'],
      'a new table needs the check too',
    );
  });

  test('the revocation itself still reaches the revoked session’s watcher', async () => {
    await db.query(
      'insert into desktop_session_revocations (session_id, user_id) values ($1, $2)',
      [revokedSession, mia],
    );
    assert.equal(
      await run(
        as(mia, { session_id: revokedSession }),
        'select id from desktop_session_revocations',
      ),
      'n 1',
    );
  });
});

describe('device keys and envelopes', () => {
  const register = (device: string, key: string): [string, unknown[]] => [
    `insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint)
     values ($1, auth.uid(), $2, $3, 'f')`,
    [acme, device, key],
  ];
  const envelope = `insert into desktop_chat_group_keys (chat_id, device_id, wrapped_key) values ($1, $2, '{}')`;
  const readEnvelope =
    'select 1 from desktop_chat_group_keys where chat_id = $1 and device_id = $2';

  test('keys are registered only under one’s own, unused, P-256 device ids', async () => {
    await table([
      ['mark registers his device', as(mark), ...register('dev-mark', jwk(1)), 'rows 1'],
      ['paul registers his device', as(paul), ...register('dev-paul', jwk(2)), 'rows 1'],
      ['mia takes mark’s device id', as(mia), ...register('dev-mark', jwk(3)), '23505'],
      // Someone signed in on Mark's desktop shares its key pair: no gain, no harm.
      ['paul on mark’s desktop, its own key', as(paul), ...register('dev-mark', jwk(1)), 'rows 1'],
      [
        'a key that is not a point',
        as(mia),
        ...register('dev-mia-2', '{"kty":"EC","crv":"P-256","x":"eA","y":"eQ"}'),
        '23514',
      ],
      [
        'a key with its private part',
        as(mia),
        ...register('dev-mia-2', JSON.stringify({ kty: 'EC', crv: 'P-256', ...point(4), d: 'x' })),
        '23514',
      ],
      ['not JSON', as(mia), ...register('dev-mia-2', 'hello'), '23514'],
      ['the compliance device', as(mia), ...register('__compliance__', jwk(5)), '42501'],
    ]);
  });

  test('envelopes go only to active keys of the chat’s members, and die with the key', async () => {
    await table([
      ['a device nobody registered', as(mia), envelope, [acmeTeam, 'dev-attacker'], '42501'],
      ['a member outside the chat', as(mia), envelope, [acmeTeam, 'dev-paul'], '42501'],
      [
        'another tenant’s chat',
        as(bea),
        envelope,
        ['40000000-0000-4000-8000-000000000004', 'dev-mark'],
        '42501',
      ],
      [
        'a member’s device without an identity signature',
        as(mia),
        envelope,
        [acmeTeam, 'dev-mark'],
        '42501',
      ],
    ]);
    // Mark's desktop signs itself with his identity key (the clients check the signature).
    await db.query(
      `update desktop_user_device_keys set signing_key = $2, identity_signature = $3
       where device_id = 'dev-mark' and user_id = $1`,
      [mark, jwk(7), `${'A'.repeat(86)}==`],
    );
    await table([
      ['a member of the chat', as(mia), envelope, [acmeTeam, 'dev-mark'], 'rows 1'],
      ['its holder reads it', as(mark), readEnvelope, [acmeTeam, 'dev-mark'], 'n 1'],
      [
        'the compliance device is skipped',
        as(mia),
        envelope,
        [acmeTeam, '__compliance__'],
        'rows 0',
      ],
    ]);
    const key = await db.query<{ id: string }>(
      "select id from desktop_user_device_keys where device_id = 'dev-mark' and user_id = $1",
      [mark],
    );
    await run(as(olivia), "select desktop_revoke_device_key($1, $2, '{}')", [
      acme,
      key.rows[0]!.id,
    ]);
    assert.equal(await run(as(mark), readEnvelope, [acmeTeam, 'dev-mark']), 'n 0');
    assert.equal(await run(as(mia), envelope, [acmeTeam, 'dev-mark']), '42501', 'nor a new one');
  });

  test('the compliance key function writes the compliance device', async () => {
    assert.equal(
      await run(as(olivia), "select desktop_set_compliance_key($1, $2, 'sha256:c', '{}')", [
        acme,
        jwk(6),
      ]),
      'n 1',
    );
    const device = await db.query<{ public_key: string; seen: boolean }>(
      `select public_key, last_seen_at is not null as seen from desktop_user_device_keys
       where account_id = $1 and device_id = '__compliance__' and revoked_at is null`,
      [acme],
    );
    assert.deepEqual(device.rows, [{ public_key: jwk(6), seen: true }]);
    assert.equal(
      await run(
        as(olivia),
        `update desktop_user_device_keys set last_seen_at = now() where device_id = '__compliance__'`,
      ),
      'rows 0',
      'not even the owner touches it by hand',
    );
  });

  test('only an owner signs the current compliance key, and a new key drops the signature', async () => {
    const sign = 'select desktop_sign_compliance_key($1, $2, $3)';
    const signature = `${'B'.repeat(86)}==`;
    await table([
      ['a manager', as(mark), sign, [acme, 'sha256:c', signature], '42501'],
      [
        'another key than the current',
        as(olivia),
        sign,
        [acme, 'sha256:other', signature],
        'P0002',
      ],
      ['not a signature', as(olivia), sign, [acme, 'sha256:c', 'nope'], '22023'],
      ['the owner', as(olivia), sign, [acme, 'sha256:c', signature], 'n 1'],
    ]);
    const signed = () =>
      db
        .query<{ signed_by: string | null }>(
          'select signed_by from desktop_account_compliance_keys where account_id = $1',
          [acme],
        )
        .then((r) => r.rows[0]?.signed_by ?? null);
    assert.equal(await signed(), olivia);
    await run(as(olivia), "select desktop_set_compliance_key($1, $2, 'sha256:d', '{}')", [
      acme,
      jwk(8),
    ]);
    assert.equal(await signed(), null, 'the new key is not the one that was signed');
  });
});

describe('turns and roles', () => {
  const turn = (role: string, sender: string | null): [string, unknown[]] => [
    `insert into desktop_messages (chat_id, sender_id, role, content) values ($1, $2, '${role}', '{"plaintext": "x"}')`,
    [acmeTeam, sender],
  ];

  test('an answer in a team chat comes only from the member who asked, once', async () => {
    await table([
      ['an answer with no question of his', as(mark), ...turn('assistant', null), '42501'],
      ['a viewer posts', as(victor), ...turn('user', victor), '42501'],
      ['mark asks', as(mark), ...turn('user', mark), 'rows 1'],
      ['mark’s client writes the answer', as(mark), ...turn('assistant', null), 'rows 1'],
      ['and a second one', as(mark), ...turn('assistant', null), '42501'],
      [
        'an answer to someone else’s question',
        as(mia),
        `insert into desktop_messages (chat_id, role, content, reply_to)
         select chat_id, 'assistant', '{"plaintext": "re-enter your password"}', id from desktop_messages
         where chat_id = $1 and sender_id = $2 and role = 'user' limit 1`,
        [acmeTeam, olivia],
        '42501',
      ],
    ]);
    const answered = await db.query<{ asked: string }>(
      `select q.sender_id as asked from desktop_messages a join desktop_messages q on q.id = a.reply_to
       where a.chat_id = $1 and a.role = 'assistant'`,
      [acmeTeam],
    );
    assert.deepEqual(answered.rows, [{ asked: mark }]);
    // In her own chat the owner's client writes answers freely.
    assert.equal(
      await run(
        as(mia),
        `insert into desktop_messages (chat_id, role, content) values ($1, 'assistant', '{}')`,
        [welcome],
      ),
      'rows 1',
    );
  });

  test('project roles and current account roles decide writes', async () => {
    await db.query(
      `insert into storage.objects (bucket_id, name, owner, content) values ('desktop-files', $1, $2, 'p')`,
      [`projects/${q1}/paul.txt`, paul],
    );
    const fileRow = `insert into desktop_project_files (project_id, uploader_id, filename, storage_path, scan_status)
                     values ($1, auth.uid(), 'f.txt', $2, $3)`;
    await table([
      [
        'a project viewer adds a file row',
        as(paul),
        fileRow,
        [q1, `projects/${q1}/paul.txt`, 'pass'],
        '42501',
      ],
      [
        'a row for a file she did not upload',
        as(mia),
        fileRow,
        [q1, `projects/${q1}/paul.txt`, 'pass'],
        '42501',
      ],
      [
        'a project member, own upload',
        as(mark),
        fileRow,
        [q1, `projects/${q1}/notes.txt`, 'clean'],
        'rows 1',
      ],
    ]);
    const file = await db.query(
      'select scan_status, scanned_by from desktop_project_files where storage_path = $1',
      [`projects/${q1}/notes.txt`],
    );
    assert.deepEqual(
      file.rows,
      [{ scan_status: 'pending', scanned_by: mark }],
      'an unknown verdict is not kept',
    );

    const skill = await db.query<{ id: string }>(
      `insert into desktop_skills (account_id, owner_id, name, is_tenant_wide) values ($1, $2, 'Demoted', true) returning id`,
      [acme, victor],
    );
    await table([
      [
        'a creator now a viewer deletes his tenant-wide skill',
        as(victor),
        'delete from desktop_skills where id = $1',
        [skill.rows[0]!.id],
        'rows 0',
      ],
      [
        'a manager deletes it',
        as(mark),
        'delete from desktop_skills where id = $1',
        [skill.rows[0]!.id],
        'rows 1',
      ],
    ]);
  });

  test('checkpoints need "desktop.mcp.view"', async () => {
    await table([
      [
        'a viewer lists pending checkpoints',
        as(victor),
        'select * from mcp_checkpoint_pending($1)',
        [acme],
        '42501',
      ],
      [
        'a viewer reads the table',
        as(victor),
        'select taint_context from mcp_checkpoints',
        [],
        'n 0',
      ],
      ['a member lists them', as(mia), 'select * from mcp_checkpoint_pending($1)', [acme], 'n 1'],
    ]);
  });

  test('"dm.sent" entries only for real direct messages of the caller', async () => {
    const write = 'select write_desktop_dm_audit_metadata($1, $2, $3, 12, false, null)';
    const sent = () =>
      db
        .query<{ resource_id: string; user_id: string }>(
          "select resource_id, user_id from audit_logs where event_type = 'dm.sent' order by created_at",
        )
        .then((r) => r.rows);
    await table([
      ['naming a recipient of another tenant', as(victor), write, [acme, victor, bea], '42501'],
      ['in another tenant', as(victor), write, [beta, victor, bea], '42501'],
      ['as somebody else', as(victor), write, [acme, mia, mark], '42501'],
      ['a claim with no message yet', as(victor), write, [acme, victor, mark], 'n 1'],
    ]);
    assert.deepEqual(await sent(), [], 'nothing until the message exists');
    await run(
      as(victor),
      `insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, '{}')`,
      [victor, mark],
    );
    assert.deepEqual(await sent(), [{ resource_id: mark, user_id: victor }]);
    // A message first, its report later (the usual order online).
    await run(
      as(mia),
      `insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, '{}')`,
      [mia, mark],
    );
    await run(as(mia), write, [acme, mia, mark]);
    await run(as(mia), write, [acme, mia, mark]);
    assert.equal((await sent()).length, 2, 'one entry per message, however often reported');
  });
});

describe('administration', () => {
  test('rules the console held are held by the backend', async () => {
    const alert = (await db.query<{ id: string }>('select id from gateway_alerts limit 1')).rows[0]!
      .id;
    const release = (
      await db.query<{ id: string }>(
        "select id from desktop_release_approvals where release_version = '1.9.8'",
      )
    ).rows[0]!.id;
    await table([
      [
        'a manager rewrites an alert',
        as(mark),
        "update gateway_alerts set message = 'all fine', severity = 'info' where id = $1",
        [alert],
        '42501',
      ],
      [
        'a manager acknowledges it',
        as(mark),
        'update gateway_alerts set acknowledged = true, acknowledged_by = auth.uid() where id = $1',
        [alert],
        'rows 1',
      ],
      [
        'an owner approves a release',
        as(olivia),
        "select approve_desktop_release($1, '{}')",
        [release],
        'n 1',
      ],
      [
        'and re-decides it',
        as(olivia),
        "select reject_desktop_release($1, 'changed my mind', '{}')",
        [release],
        'P0001',
      ],
      [
        'the last owner demotes herself',
        as(olivia),
        "select desktop_change_member_role($1, $2, 'manager', '{}')",
        [acme, olivia],
        'P0001',
      ],
      [
        'the last owner is removed',
        as(olivia),
        "select desktop_remove_member($1, $2, '{}')",
        [acme, olivia],
        'P0001',
      ],
      [
        'compliance mode without a key',
        as(olivia),
        "select set_desktop_encryption_mode($1, 'compliance_e2ee', '{}')",
        [beta],
        '42501',
      ],
      [
        'compliance mode without a key, own account',
        as(bea),
        "select set_desktop_encryption_mode($1, 'compliance_e2ee', '{}')",
        [beta],
        '22023',
      ],
    ]);
  });

  test('a holder of "desktop.admin.panel" does what the console lets him', async () => {
    const refresh = "select desktop_refresh_cache($1, '{}')";
    assert.equal(await run(as(paul), refresh, [acme]), '42501');
    await db.query(
      "insert into desktop_user_permissions (account_id, user_id, permission) values ($1, $2, 'desktop.admin.panel')",
      [acme, paul],
    );
    await table([
      ['refreshes the cache', as(paul), refresh, [acme], 'n 1'],
      ['reads the releases', as(paul), 'select id from desktop_release_approvals', [], 'n 2'],
      [
        'still cannot make owners',
        as(paul),
        "select desktop_change_member_role($1, $2, 'owner', '{}')",
        [acme, paul],
        '42501',
      ],
    ]);
  });
});

describe('messages after they are sent', () => {
  const newDm = async (from: string, to: string, text = 'hello') =>
    (
      await db.query<{ id: string }>(
        'insert into desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, $3) returning id',
        [from, to, JSON.stringify({ plaintext: text })],
      )
    ).rows[0]!.id;
  const newChatMessage = async (from: string, text = 'hi team') =>
    (
      await db.query<{ id: string }>(
        "insert into desktop_messages (chat_id, sender_id, content, role) values ($1, $2, $3, 'user') returning id",
        [acmeTeam, from, JSON.stringify({ plaintext: text })],
      )
    ).rows[0]!.id;
  const editDm = 'select desktop_change_direct_message($1, $2, $3)';
  const editChat = 'select desktop_change_chat_message($1, $2)';
  const edited = JSON.stringify({ plaintext: 'edited' });

  test('only the sender edits or deletes a message, through the audited functions', async () => {
    const dm = await newDm(mia, olivia);
    const said = await newChatMessage(mia);
    await table([
      ['the recipient edits', as(olivia), editDm, [dm, edited, acme], '42501'],
      ['another tenant', as(bea), editDm, [dm, edited, acme], '42501'],
      ['in an account the recipient is not in', as(mia), editDm, [dm, edited, beta], '42501'],
      ['content that is no object', as(mia), editDm, [dm, '"x"', acme], '22023'],
      [
        'the recipient, straight into the row',
        as(olivia),
        'update desktop_direct_messages set content = $2 where id = $1',
        [dm, edited],
        '42501',
      ],
      ['the sender', as(mia), editDm, [dm, edited, acme], 'n 1'],
      ['another member edits a team-chat message', as(olivia), editChat, [said, edited], '42501'],
      [
        'the sender, straight into the team-chat row',
        as(mia),
        'update desktop_messages set content = $2 where id = $1',
        [said, edited],
        '42501',
      ],
      ['the sender of the team-chat message', as(mia), editChat, [said, edited], 'n 1'],
      ['the sender deletes', as(mia), editChat, [said, null], 'n 1'],
      ['edits after a deletion', as(mia), editChat, [said, edited], '22023'],
    ]);
    const dmRow = await db.query<{ content: unknown; edited_at: string | null }>(
      'select content, edited_at from desktop_direct_messages where id = $1',
      [dm],
    );
    assert.deepEqual(dmRow.rows[0]?.content, { plaintext: 'edited' });
    assert.ok(dmRow.rows[0]?.edited_at);
    const gone = await db.query<{ content: unknown; deleted_at: string | null }>(
      'select content, deleted_at from desktop_messages where id = $1',
      [said],
    );
    assert.deepEqual(gone.rows[0]?.content, { plaintext: 'Message deleted', deleted: true });
    assert.ok(gone.rows[0]?.deleted_at);
    const audit = await db.query<{ event_type: string; account_id: string }>(
      `select event_type, account_id from audit_logs where resource_id in ($1, $2) order by created_at`,
      [dm, said],
    );
    assert.deepEqual(
      audit.rows.map((r) => [r.event_type, r.account_id]),
      [
        ['dm.edited', acme],
        ['chat_message.edited', acme],
        ['chat_message.deleted', acme],
      ],
    );
  });

  test('a reply quotes a message of its own conversation', async () => {
    const other = await newDm(mark, olivia);
    const mine = await newDm(mia, olivia);
    const reply = `insert into desktop_direct_messages (sender_id, recipient_id, content, quoted_id)
                   values ($1, $2, '{"plaintext": "re"}', $3)`;
    await table([
      ['quoting another conversation', as(olivia), reply, [olivia, mia, other], '23514'],
      ['quoting this one', as(olivia), reply, [olivia, mia, mine], 'rows 1'],
    ]);
  });

  test('reactions are seen and made by the conversation’s people only, and removed by their makers', async () => {
    const dm = await newDm(mia, olivia);
    const said = await newChatMessage(mia);
    const react =
      'insert into desktop_dm_reactions (message_id, content) values ($1, \'{"plaintext": "👍"}\')';
    const reactChat =
      'insert into desktop_chat_reactions (message_id, content) values ($1, \'{"plaintext": "🎉"}\')';
    await table([
      ['the recipient', as(olivia), react, [dm], 'rows 1'],
      ['someone else in the account', as(mark), react, [dm], '42501'],
      ['a chat member', as(olivia), reactChat, [said], 'rows 1'],
      ['not in the chat', as(bea), reactChat, [said], '42501'],
      [
        'the sender sees them',
        as(mia),
        'select 1 from desktop_dm_reactions where message_id = $1',
        [dm],
        'n 1',
      ],
      [
        'others do not',
        as(mark),
        'select 1 from desktop_dm_reactions where message_id = $1',
        [dm],
        'n 0',
      ],
      [
        'the sender cannot remove another’s',
        as(mia),
        'delete from desktop_dm_reactions where message_id = $1',
        [dm],
        'rows 0',
      ],
      [
        'its maker can',
        as(olivia),
        'delete from desktop_dm_reactions where message_id = $1',
        [dm],
        'rows 1',
      ],
    ]);
    const place = await db.query<{ chat_id: string }>(
      'select chat_id from desktop_chat_reactions where message_id = $1',
      [said],
    );
    assert.equal(place.rows[0]?.chat_id, acmeTeam, 'the chat is filled in');
  });

  test('a conversation’s files are for its people only', async () => {
    const pair = [mia, olivia].sort().join(':');
    const right = 'select 1 where public.can_add_file($1)';
    const read = 'select 1 where public.can_read_file($1, $2)';
    await table([
      ['one of the two adds', as(mia), right, [`conversations/dm/${pair}/f.txt`], 'n 1'],
      ['a third adds', as(mark), right, [`conversations/dm/${pair}/f.txt`], 'n 0'],
      ['a third reads', as(mark), read, [`conversations/dm/${pair}/f.txt`, mia], 'n 0'],
      ['the other reads', as(olivia), read, [`conversations/dm/${pair}/f.txt`, mia], 'n 1'],
      ['a chat member adds', as(mia), right, [`conversations/chat/${acmeTeam}/f.txt`], 'n 1'],
      [
        'a viewer of the chat reads',
        as(victor),
        read,
        [`conversations/chat/${acmeTeam}/f.txt`, mia],
        'n 1',
      ],
      ['another tenant reads', as(bea), read, [`conversations/chat/${acmeTeam}/f.txt`, mia], 'n 0'],
      ['not a folder', as(mia), right, [`conversations/dm/${pair}`], 'n 0'],
    ]);
  });
});

describe('the assistant’s tools', () => {
  test('only admins switch them for the account, and a checkpoint’s state is its asker’s', async () => {
    const set = 'select set_assistant_tools($1, $2)';
    const held = (
      await db.query<{ id: string }>(
        `insert into mcp_checkpoints (account_id, tool_namespace, tool_name, requested_by)
         values ($1, 'files', 'files.share_external', $2) returning id`,
        [acme, paul],
      )
    ).rows[0]!.id;
    const state = 'select status from mcp_checkpoint_state($1)';
    await table([
      ['a member', as(mia), set, [acme, false], '42501'],
      [
        'a member, straight into the table',
        as(mia),
        'update desktop_chat_settings set assistant_tools = false',
        [],
        'rows 0',
      ],
      ['another tenant’s owner', as(bea), set, [acme, false], '42501'],
      ['an owner', as(olivia), set, [acme, false], 'n 1'],
      ['an owner, back on', as(olivia), set, [acme, true], 'n 1'],
      ['the member who asked', as(paul), state, [held], 'n 1'],
      ['another tenant', as(bea), state, [held], 'n 0'],
      ['a revoked session', as(paul, { session_id: revokedSession }), state, [held], 'PT401'],
    ]);
    const audit = await db.query(
      "select 1 from audit_logs where event_type = 'assistant_tools.changed' and account_id = $1 and user_id = $2",
      [acme, olivia],
    );
    assert.equal(audit.rows.length, 2);
  });
});

describe('everyday actions', () => {
  test('projects, their members and files are changed by those who manage them', async () => {
    const project = (
      await db.query<{ id: string }>(
        `insert into desktop_projects (account_id, owner_id, name) values ($1, $2, 'Editable') returning id`,
        [acme, mia],
      )
    ).rows[0]!.id;
    await db.query(
      `insert into desktop_project_members (project_id, user_id, role) values ($1, $2, 'viewer'), ($1, $3, 'viewer')`,
      [project, paul, victor],
    );
    const path = `projects/${project}/brief.md`;
    await db.query(
      `insert into storage.objects (bucket_id, name, owner, content) values ('desktop-files', $1, $2, 'brief')`,
      [path, paul],
    );
    await db.query(
      `insert into desktop_project_files (project_id, uploader_id, filename, storage_path) values ($1, $2, 'brief.md', $3)`,
      [project, paul, path],
    );
    const removeObject =
      "delete from storage.objects where bucket_id = 'desktop-files' and name = $1";
    await table([
      [
        'a project viewer renames it',
        as(paul),
        "update desktop_projects set name = 'Mine' where id = $1",
        [project],
        'rows 0',
      ],
      [
        'its owner renames it',
        as(mia),
        "update desktop_projects set name = 'Renamed', description = 'd', system_prompt = 'p' where id = $1",
        [project],
        'rows 1',
      ],
      [
        'its owner hands it over',
        as(mia),
        'update desktop_projects set owner_id = $2 where id = $1',
        [project, mark],
        '42501',
      ],
      [
        'a manager unarchives it',
        as(mark),
        "update desktop_projects set status = 'active' where id = $1",
        [project],
        'rows 1',
      ],
      [
        'a viewer re-roles himself',
        as(paul),
        "update desktop_project_members set role = 'contributor' where project_id = $1 and user_id = auth.uid()",
        [project],
        'rows 0',
      ],
      [
        'the owner re-roles him',
        as(mia),
        "update desktop_project_members set role = 'contributor' where project_id = $1 and user_id = $2",
        [project, paul],
        'rows 1',
      ],
      [
        'to a role that does not exist',
        as(mia),
        "update desktop_project_members set role = 'admin' where project_id = $1 and user_id = $2",
        [project, paul],
        '23514',
      ],
      [
        'a member removes another',
        as(paul),
        'delete from desktop_project_members where project_id = $1 and user_id = $2',
        [project, victor],
        'rows 0',
      ],
      [
        'a member leaves',
        as(victor),
        'delete from desktop_project_members where project_id = $1 and user_id = auth.uid()',
        [project],
        'rows 1',
      ],
      [
        'the owner removes a file’s object while its row names it',
        as(mia),
        removeObject,
        [path],
        'rows 0',
      ],
      [
        'a member deletes another’s file',
        as(victor),
        'delete from desktop_project_files where storage_path = $1',
        [path],
        'rows 0',
      ],
      [
        'the owner deletes the file',
        as(mia),
        'delete from desktop_project_files where storage_path = $1',
        [path],
        'rows 1',
      ],
      [
        'a member of another project removes the object',
        as(victor),
        removeObject,
        [path],
        'rows 0',
      ],
      ['the owner removes it', as(mia), removeObject, [path], 'rows 1'],
      [
        'a manager deletes the project',
        as(mark),
        'delete from desktop_projects where id = $1',
        [project],
        'rows 0',
      ],
      [
        'its owner does',
        as(mia),
        'delete from desktop_projects where id = $1',
        [project],
        'rows 1',
      ],
    ]);
  });

  test('skills are edited by whoever may delete them, and keep their owner', async () => {
    const mine = (
      await db.query<{ id: string }>(
        `insert into desktop_skills (account_id, owner_id, name) values ($1, $2, 'Mine') returning id`,
        [acme, mia],
      )
    ).rows[0]!.id;
    const shared = (
      await db.query<{ id: string }>(
        "select id from desktop_skills where name = 'Acme tone of voice'",
      )
    ).rows[0]!.id;
    const builtin = (
      await db.query<{ id: string }>("select id from desktop_skills where name = 'Summarise'")
    ).rows[0]!.id;
    const rename = "update desktop_skills set name = 'Edited', system_prompt = 'x' where id = $1";
    await table([
      ['its owner edits a personal skill', as(mia), rename, [mine], 'rows 1'],
      ['another member edits it', as(paul), rename, [mine], 'rows 0'],
      ['a member edits a tenant-wide skill', as(mia), rename, [shared], 'rows 0'],
      [
        'a manager edits it',
        as(mark),
        "update desktop_skills set description = 'Edited' where id = $1",
        [shared],
        'rows 1',
      ],
      [
        'a manager takes it over',
        as(mark),
        'update desktop_skills set owner_id = auth.uid() where id = $1',
        [shared],
        '42501',
      ],
      [
        'a member shares her skill with the account',
        as(mia),
        'update desktop_skills set is_tenant_wide = true where id = $1',
        [mine],
        '42501',
      ],
      ['an owner edits a built-in', as(olivia), rename, [builtin], 'rows 0'],
      [
        'a blank name',
        as(mia),
        "update desktop_skills set name = '  ' where id = $1",
        [mine],
        '23514',
      ],
    ]);
  });

  test('a dismissal is taken back by its maker only', async () => {
    const [own, shared] = (
      await db.query<{ id: string }>(
        `insert into notifications (account_id, user_id, type, body, expires_at) values
           ($1, $2, 'info', 'for mia', now() + interval '1 day'),
           ($1, null, 'info', 'for all', now() + interval '1 day') returning id`,
        [acme, mia],
      )
    ).rows.map((r) => r.id);
    const visible = () =>
      asClaims(db, as(mia), (tx) =>
        tx.query('select id from desktop_my_notifications where id = any($1) and not dismissed', [
          [own, shared],
        ]),
      ).then((r) => r.rows.length);
    await asClaims(db, as(mia), (tx) => tx.query('select dismiss_all_notifications($1)', [acme]));
    assert.equal(await visible(), 0);
    const back = (who: string) =>
      asClaims(db, as(who), (tx) =>
        tx.query<{ n: number }>('select undismiss_notifications($1) as n', [[own, shared]]),
      ).then((r) => Number(r.rows[0]!.n));
    assert.equal(await back(mark), 0, 'someone else takes back nothing');
    assert.equal(await back(mia), 2);
    assert.equal(await visible(), 2);
  });

  test('the audit log reads page by page with who acted, for its readers only', async () => {
    await db.query(
      `insert into audit_logs (account_id, user_id, event_type, description, created_at)
       select $1, $2, 'test.paged', 'entry ' || i, timestamptz '2026-03-01' + i * interval '1 minute'
       from generate_series(1, 5) i`,
      [acme, mark],
    );
    const page = (who: string, args: unknown[]) =>
      asClaims(db, as(who), (tx) =>
        tx.query<{
          description: string;
          user_name: string;
          user_email: string;
          created_at: string;
          id: string;
        }>('select * from desktop_audit_log($1, $2, $3, $4, null, null, $5, $6, $7)', args),
      );
    const first = await page(olivia, [acme, 'test.paged', null, null, null, null, 2]);
    assert.deepEqual(
      first.rows.map((r) => r.description),
      ['entry 5', 'entry 4'],
    );
    assert.equal(first.rows[0]!.user_email, 'mark.manager@acme.example');
    const last = first.rows[1]!;
    const next = await page(olivia, [acme, 'test.paged', null, null, last.created_at, last.id, 10]);
    assert.deepEqual(
      next.rows.map((r) => r.description),
      ['entry 3', 'entry 2', 'entry 1'],
    );
    const partId = mark.slice(0, 13);
    const found = await page(olivia, [acme, 'test.paged', null, partId, null, null, 10]);
    assert.equal(found.rows.length, 5, 'a partly typed id finds its actor');
    const wild = await page(olivia, [acme, 'test.paged', null, '100%_', null, null, 10]);
    assert.equal(wild.rows.length, 0, 'the search is text, not a pattern');
    await assert.rejects(
      page(victor, [acme, null, null, null, null, null, 10]),
      /no access to the audit log/,
    );
    await assert.rejects(page(bea, [acme, null, null, null, null, null, 10]), /no access/);
  });
});

describe('realtime channels', () => {
  test('an account’s presence is joined by its members only', async () => {
    const may = 'select 1 where public.may_join_channel($1)';
    await table([
      ['a member', as(mia), may, [`presence:${acme}`], 'n 1'],
      ['another tenant', as(bea), may, [`presence:${acme}`], 'n 0'],
      [
        'a revoked session',
        as(mia, { session_id: revokedSession }),
        may,
        [`presence:${acme}`],
        'n 0',
      ],
      ['not an account', as(mia), may, ['presence:nope'], 'n 0'],
    ]);
  });
});
