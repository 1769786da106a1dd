// The web service, the MCP tool hub, the inspection gateway and the update
// service's policy.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadSigningKeys, type SigningKeys } from '../src/backend/keys';
import { asClaims, migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';
import type { Running } from '../src/server';
import { startInspection } from '../src/services/inspection';
import { startToolHub } from '../src/services/toolHub';
import { MANIFEST_PATH, startUpdateServer } from '../src/services/updateServer';
import { CsvError, parseInviteCsv, startWebService } from '../src/services/webService';
import { accounts, users } from './seeded';

const { olivia, mia, bea, victor } = users;
const { acme } = accounts;

let db: Database;
let keys: SigningKeys;
let web: Running;
let hub: Running;
let inspection: Running;

before(async () => {
  db = await openTestDatabase();
  await migrate(db);
  keys = await loadSigningKeys('http://127.0.0.1/auth/v1', 'memory');
  web = await startWebService({ db, keys, port: 0, gatewayUrl: 'http://127.0.0.1:8601/v1' });
  hub = await startToolHub({ db, keys, port: 0 });
  inspection = await startInspection({ keys, port: 0 });
});

after(async () => {
  await Promise.all([web.close(), hub.close(), inspection.close()]);
  await db.close();
});

const tokenFor = (user: string, extra: Record<string, unknown> = {}) =>
  keys.sign(
    { role: 'authenticated', ...extra },
    { audience: 'authenticated', subject: user, expiresInSeconds: 600 },
  );

describe('web service', () => {
  test('health needs no token; invitations need an administrator', async () => {
    assert.equal((await fetch(`${web.url}/api/health`)).status, 200);
    const invite = async (user: string, email: string) =>
      fetch(`${web.url}/api/desktop/members/invite`, {
        method: 'POST',
        headers: {
          authorization: `Bearer ${await tokenFor(user)}`,
          'content-type': 'application/json',
        },
        body: JSON.stringify({ account_id: acme, email, role: 'member' }),
      });
    assert.equal((await invite(olivia, 'someone@acme.example')).status, 200);
    const again = await invite(olivia, 'someone@acme.example');
    assert.equal(again.status, 409);
    assert.match(((await again.json()) as { error: string }).error, /already/);
    assert.equal((await invite(mia, 'other@acme.example')).status, 403);
    assert.equal((await invite(olivia, 'not an address')).status, 400);
  });

  test('bulk invitations preview, then issue, skipping bad rows', async () => {
    const csv =
      'email,display_name,role\nann@acme.example,Ann,member\nbad-address,Bad,member\nann@acme.example,Ann again,viewer\nboss@acme.example,Boss,owner\n';
    const send = async (preview: boolean) => {
      const form = new FormData();
      form.append('file', new Blob([csv], { type: 'text/csv' }), 'people.csv');
      return fetch(
        `${web.url}/api/desktop/members/bulk-invite?account_slug=acme${preview ? '&preview=true' : ''}`,
        {
          method: 'POST',
          headers: { authorization: `Bearer ${await tokenFor(olivia)}` },
          body: form,
        },
      );
    };
    const preview = (await (await send(true)).json()) as { status: string }[];
    assert.deepEqual(
      preview.map((r) => r.status),
      ['valid', 'invalid', 'duplicate', 'invalid'],
    );
    assert.deepEqual(await (await send(false)).json(), { issued: 1, skipped: 3, failed: 0 });
  });

  test('the CSV reader takes quoted fields, any column order and a byte-order mark', () => {
    const cases: [string, string, [string, string, string, string][]][] = [
      [
        'quoted e-mail',
        'email,role\n"x@y.example",viewer',
        [['x@y.example', '', 'viewer', 'valid']],
      ],
      [
        'comma, quote and line break inside a name',
        'email,display_name,role\r\na@y.example,"Doe, ""Jo""\nSecond line",manager\r\n',
        [['a@y.example', 'Doe, "Jo"\nSecond line', 'manager', 'valid']],
      ],
      [
        'reordered header in capitals, byte-order mark, blank lines, no role',
        '\ufeffRole,Display_Name,EMAIL\n\n,Kim,KIM@Y.EXAMPLE\n',
        [['kim@y.example', 'Kim', 'member', 'valid']],
      ],
    ];
    for (const [name, csv, rows] of cases) {
      assert.deepEqual(
        parseInviteCsv(csv).map((r) => [r.email, r.displayName, r.role, r.status]),
        rows,
        name,
      );
    }
    assert.throws(() => parseInviteCsv('email,role\n"open@y.example,member\n'), CsvError);
  });

  test('gateway configuration and device sessions for administrators; revoking your own signs you out', async () => {
    const adminToken = await tokenFor(olivia);
    const config = await fetch(`${web.url}/api/gateway/config`, {
      headers: { authorization: `Bearer ${adminToken}`, 'x-account-id': acme },
    });
    const body = (await config.json()) as { active_rules_count: number; provider_count: number };
    assert.deepEqual([body.active_rules_count, body.provider_count], [2, 2]);
    const denied = await fetch(`${web.url}/api/gateway/config`, {
      headers: { authorization: `Bearer ${await tokenFor(mia)}`, 'x-account-id': acme },
    });
    assert.equal(denied.status, 403);

    const created = await db.query<{ id: string }>(
      "insert into desktop_device_sessions (user_id, device_name, platform) values ($1, 'laptop', 'Linux') returning id",
      [victor],
    );
    const sessionId = created.rows[0]!.id;
    const list = await fetch(`${web.url}/api/desktop/sessions`, {
      headers: { authorization: `Bearer ${adminToken}`, 'x-account-id': acme },
    });
    assert.ok(
      ((await list.json()) as { sessions: { session_id: string }[] }).sessions.some(
        (s) => s.session_id === sessionId,
      ),
    );
    // Bea administers Beta only; Victor is in Acme only.
    const outsider = await fetch(`${web.url}/api/desktop/sessions/${sessionId}`, {
      method: 'DELETE',
      headers: { authorization: `Bearer ${await tokenFor(bea)}` },
    });
    assert.equal(outsider.status, 403);
    const own = await fetch(`${web.url}/api/desktop/sessions/${sessionId}`, {
      method: 'DELETE',
      headers: { authorization: `Bearer ${await tokenFor(victor, { session_id: sessionId })}` },
    });
    assert.deepEqual(await own.json(), { revoked: true, signed_out: true });
  });

  test('a session is revoked by its user or an administrator of its account, each time audited', async () => {
    const session = async (user: string) =>
      (
        await db.query<{ id: string }>(
          'insert into desktop_device_sessions (user_id, account_id) values ($1, $2) returning id',
          [user, acme],
        )
      ).rows[0]!.id;
    const revoke = async (sessionId: string, token: string) =>
      (
        await fetch(`${web.url}/api/desktop/sessions/${sessionId}`, {
          method: 'DELETE',
          headers: { authorization: `Bearer ${token}` },
        })
      ).status;
    // Mia is a member of Beta too; her session signed in to Acme.
    const mias = await session(mia);
    assert.equal(await revoke(mias, await tokenFor(bea)), 403, "another tenant's owner");
    assert.equal(await revoke(mias, await tokenFor(olivia)), 200, "her account's owner");
    const audit = await db.query<{ user_id: string }>(
      "select user_id from audit_logs where event_type = 'device_session.revoked' and resource_id = $1",
      [mias],
    );
    assert.deepEqual(audit.rows, [{ user_id: olivia }]);
    // The revoked session's token is refused by the web service as by REST.
    const stolen = await tokenFor(mia, { session_id: mias });
    const listed = await fetch(`${web.url}/api/desktop/sessions`, {
      headers: { authorization: `Bearer ${stolen}`, 'x-account-id': acme },
    });
    assert.equal(listed.status, 401);
    assert.equal(await revoke(await session(mia), stolen), 401);
  });
});

describe('MCP tool hub', () => {
  const rpc = async (user: string, method: string, params: unknown, account = acme) =>
    (await (
      await fetch(`${hub.url}/mcp`, {
        method: 'POST',
        headers: {
          authorization: `Bearer ${await tokenFor(user)}`,
          'content-type': 'application/json',
          'x-account-id': account,
        },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
      })
    ).json()) as {
      result?: {
        tools?: { name: string }[];
        _meta?: Record<string, unknown>;
        content?: { text: string }[];
      };
      error?: { message: string };
    };

  test('lists tools in two namespaces and reports every verdict', async () => {
    const list = await rpc(mia, 'tools/list', {});
    assert.ok((list.result?.tools?.length ?? 0) >= 4);
    const verdicts: [string, Record<string, unknown>, string][] = [
      ['files.search', { query: 'launch' }, 'PASS'],
      ['crm.lookup_customer', { name: 'Globex' }, 'WARN'],
      ['files.read', { path: 'launch/contacts.md' }, 'SANITISE'],
      ['files.search', { input: '4111 1111 1111 1111' }, 'BLOCK'],
      ['files.share_external', { path: 'launch/plan.md', email: 'a@b.example' }, 'WARN'],
    ];
    for (const [name, args, verdict] of verdicts) {
      const r = await rpc(olivia, 'tools/call', { name, arguments: args });
      assert.equal(r.result?._meta?.taint_verdict, verdict, name);
    }
    const blocked = await rpc(olivia, 'tools/call', {
      name: 'files.delete',
      arguments: { path: 'x' },
    });
    assert.equal(blocked.result?._meta?.taint_verdict, 'BLOCK');
    assert.match(String(blocked.result?.content?.[0]?.text), /Refused/);
  });

  test('a held call becomes a checkpoint the backend lists; roles and membership are checked', async () => {
    const held = await rpc(olivia, 'tools/call', { name: 'crm.export_contacts', arguments: {} });
    assert.equal(held.result?._meta?.checkpoint_pending, true);
    const listed = await db.query('select 1 from mcp_checkpoints where id = $1', [
      held.result?._meta?.checkpoint_id,
    ]);
    assert.equal(listed.rows.length, 1);
    assert.match(
      String(
        (await rpc(mia, 'tools/call', { name: 'crm.export_contacts', arguments: {} })).error
          ?.message,
      ),
      /manager/,
    );
    assert.match(String((await rpc(bea, 'tools/list', {})).error?.message), /not a member/);
  });

  test('every call is audited with who made it, secrets hidden', async () => {
    const chatId = '30000000-0000-4000-8000-0000000000c1';
    await rpc(mia, 'tools/call', {
      name: 'files.search',
      arguments: { query: 'launch', password: 'hunter2' },
      _meta: { initiator: 'assistant', chat_id: chatId },
    });
    await rpc(mia, 'tools/call', { name: 'crm.lookup_customer', arguments: { name: 'Globex' } });
    const rows = await db.query<{
      user_id: string;
      resource_id: string;
      description: string;
      metadata: Record<string, unknown>;
    }>(
      `select user_id, resource_id, description, metadata from audit_logs
       where event_type = 'mcp.tool_called' and user_id = $1 order by created_at desc limit 2`,
      [mia],
    );
    const [byHand, byAssistant] = rows.rows;
    assert.equal(byHand?.resource_id, 'crm.lookup_customer');
    assert.equal(byHand?.metadata.initiator, 'user');
    assert.equal(byHand?.metadata.verdict, 'WARN');
    assert.equal(byAssistant?.metadata.initiator, 'assistant');
    assert.equal(byAssistant?.metadata.chat_id, chatId);
    assert.match(String(byAssistant?.description), /by the assistant/);
    assert.deepEqual(byAssistant?.metadata.arguments, { query: 'launch', password: '••••••' });
  });

  test('a held call runs once, after approval, only with the arguments approved', async () => {
    const args = { path: 'launch/plan.md', email: 'partner@example.com' };
    const held = await rpc(mia, 'tools/call', { name: 'files.share_external', arguments: args });
    const checkpoint = String(held.result?._meta?.checkpoint_id);
    const again = (a = args, user = mia) =>
      rpc(user, 'tools/call', {
        name: 'files.share_external',
        arguments: a,
        _meta: { initiator: 'assistant', checkpoint_id: checkpoint },
      });
    assert.equal((await again()).result?._meta?.checkpoint_pending, true, 'still pending');
    const state = async () =>
      (
        await db.query<{ status: string }>(`select status from mcp_checkpoints where id = $1`, [
          checkpoint,
        ])
      ).rows[0]?.status;
    await db.query(
      `update mcp_checkpoints set status = 'approved', resolved_by = $2, resolved_at = now() where id = $1`,
      [checkpoint, olivia],
    );
    assert.equal(await state(), 'approved');
    const other = await again({ ...args, email: 'someone@else.example' });
    assert.match(String(other.result?.content?.[0]?.text), /No checkpoint of this call/);
    assert.match(
      String((await again(args, olivia)).result?.content?.[0]?.text),
      /No checkpoint/,
      "another member's",
    );
    const ran = await again();
    assert.equal(ran.result?._meta?.taint_verdict, 'PASS');
    assert.match(
      String(ran.result?.content?.[0]?.text),
      /Shared launch\/plan\.md with partner@example\.com/,
    );
    assert.match(String((await again()).result?.content?.[0]?.text), /already run/);
  });
});

describe('inspection gateway', () => {
  test('passes, sanitises and blocks by the documented rules', async () => {
    const analyse = async (text: string, type = 'text/plain') => {
      const form = new FormData();
      form.append('file', new Blob([text], { type }), 'f.txt');
      const res = await fetch(`${inspection.url}/analyse`, {
        method: 'POST',
        headers: { authorization: `Bearer ${await tokenFor(mia)}` },
        body: form,
      });
      return (await res.json()) as { verdict: string; rule?: string; sanitised_content?: string };
    };
    assert.equal((await analyse('quarterly numbers')).verdict, 'PASS');
    const cleaned = await analyse('write to anna@acme.example');
    assert.equal(cleaned.verdict, 'SANITISE');
    assert.equal(cleaned.sanitised_content, 'write to [email removed]');
    assert.deepEqual(await analyse('card 4111 1111 1111 1111'), {
      verdict: 'BLOCK',
      rule: 'Credit card numbers',
    });
    assert.equal((await analyse('card 4111 1111 1111 1111', 'image/png')).verdict, 'PASS');
    const anonymous = await fetch(`${inspection.url}/analyse`, { method: 'POST' });
    assert.equal(anonymous.status, 401);
  });
});

describe('update service', () => {
  test('offers a member only what the account’s update policy allows, and queues the release', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'update-'));
    const pkg = join(dir, 'pkg');
    writeFileSync(pkg, '#!/bin/sh\necho new\n');
    const server = await startUpdateServer({
      port: 0,
      currentVersion: '1.9.7',
      packagePath: pkg,
      version: '1.9.8',
      target: 'linux-x86_64',
      db,
      keys,
    });
    const offered = async (user: string | null, account = acme) => {
      const headers: Record<string, string> = { 'x-account-id': account };
      if (user) headers.authorization = `Bearer ${await tokenFor(user)}`;
      const manifest = (await (
        await fetch(`${server.url}${MANIFEST_PATH}`, { headers })
      ).json()) as {
        version: string;
      };
      return manifest.version;
    };
    const setPolicy = (mode: string) =>
      db.query(
        `insert into desktop_update_policy (account_id, update_mode) values ($1, $2)
         on conflict (account_id) do update set update_mode = excluded.update_mode`,
        [acme, mode],
      );
    const setRelease = (status: string) =>
      db.query(
        `update desktop_release_approvals set status = $2 where account_id = $1 and release_version = '1.9.8'`,
        [acme, status],
      );
    const decision = async (user: string) =>
      (
        await asClaims(db, { sub: user, role: 'authenticated' }, (tx) =>
          tx.query<{ allowed: boolean; reason: string | null }>(
            "select allowed, reason from desktop_update_decision($1, '1.9.8')",
            [acme],
          ),
        )
      ).rows[0];
    try {
      const cases: [string, () => Promise<unknown>, string][] = [
        ['automatic: offered', () => setPolicy('auto'), '1.9.8'],
        ['automatic, the release rejected', () => setRelease('rejected'), '1.9.7'],
        [
          'admin gated, waiting for approval',
          () => setPolicy('admin_gated').then(() => setRelease('pending')),
          '1.9.7',
        ],
        ['admin gated, approved', () => setRelease('approved'), '1.9.8'],
        ['disabled', () => setPolicy('disabled'), '1.9.7'],
      ];
      for (const [what, arrange, version] of cases) {
        await arrange();
        assert.equal(await offered(mia), version, what);
        assert.equal(
          (await decision(mia))?.allowed,
          version === '1.9.8',
          `${what}: the client's decision`,
        );
      }
      assert.match(String((await decision(mia))?.reason), /turned off/);
      await setPolicy('auto');
      await setRelease('pending');
      assert.equal(await offered(null), '1.9.7', 'no member, no offer');
      assert.equal(await offered(bea), '1.9.7', 'not a member of that account');
      const queued = await db.query(
        "select status from desktop_release_approvals where account_id = $1 and release_version = '1.9.8'",
        [acme],
      );
      assert.equal(queued.rows.length, 1, 'the release waits in the queue once');
      await assert.rejects(
        asClaims(db, { sub: bea, role: 'authenticated' }, (tx) =>
          tx.query("select * from desktop_update_decision($1, '1.9.8')", [acme]),
        ),
        /insufficient privilege/,
      );
    } finally {
      await server.close();
    }
  });
});
