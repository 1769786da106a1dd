// The demo colleague's device: it makes the encrypted team chat's key and
// history, and shares the key with a member's device once it registers.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  base64ToBytes,
  importPrivateKey,
  importSigningKey,
  keyFingerprint,
  linkCode,
  newPrivateKeyJwk,
  newSigningKeyJwk,
  publicJwk,
  signDevice,
  unseal,
  unsealText,
  type SealedBox,
} from '../../packages/seal/src';
import { migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';
import { startDemoDevices, type DemoDevicesHandle } from '../src/demoDevices';
import { accounts, users } from './seeded';

const BETA_TEAM = '40000000-0000-4000-8000-000000000004';
let db: Database;
let demo: DemoDevicesHandle;
const dir = mkdtempSync(join(tmpdir(), 'demo-devices-'));

before(async () => {
  db = await openTestDatabase();
  await migrate(db);
  demo = await startDemoDevices(db, { file: join(dir, 'keys.json'), intervalMs: 60_000 });
});

after(async () => {
  demo.close();
  await db.close();
  rmSync(dir, { recursive: true, force: true });
});

test('a member’s new device receives the chat key and reads the encrypted history', async () => {
  const registered = await db.query<{ account_id: string }>(
    "select account_id from desktop_user_device_keys where device_id = 'demo-bea-desktop'",
  );
  assert.deepEqual(
    registered.rows,
    [{ account_id: accounts.beta }],
    'only in the encrypted account',
  );
  const history = await db.query<{ content: { iv: string; ciphertext: string } }>(
    'select content from desktop_messages where chat_id = $1 order by created_at',
    [BETA_TEAM],
  );
  assert.equal(history.rows.length, 2);
  assert.ok(
    history.rows.every(
      (r) => typeof r.content.ciphertext === 'string' && !('plaintext' in r.content),
    ),
  );

  // Mia signs in on a new device in Beta Labs: a ghost device registered
  // in her name (unsigned) gets nothing; her own, signed by her identity key, does.
  const pair = (await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, [
    'deriveBits',
  ])) as CryptoKeyPair;
  const pub = await crypto.subtle.exportKey('jwk', pair.publicKey);
  await db.query(
    `insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform)
     values ($1, $2, 'ghost', $3, 'sha256:x', 'Linux')`,
    [accounts.beta, users.mia, JSON.stringify(publicJwk(await newPrivateKeyJwk()))],
  );
  assert.equal(await demo.share(), 0, 'nothing for a device without a signature');
  const identity = await newSigningKeyJwk();
  const signing = publicJwk(await newSigningKeyJwk());
  await db.query(
    'insert into desktop_identity_keys (user_id, public_key, key_fingerprint) values ($1, $2, $3)',
    [users.mia, JSON.stringify(publicJwk(identity)), await keyFingerprint(identity)],
  );
  const signature = await signDevice(await importSigningKey(identity), {
    user_id: users.mia,
    account_id: accounts.beta,
    device_id: 'mia-new-laptop',
    public_key: pub,
    signing_key: signing,
  });
  await db.query(
    `insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform, signing_key, identity_signature)
     values ($1, $2, 'mia-new-laptop', $3, 'sha256:x', 'Linux', $4, $5)`,
    [accounts.beta, users.mia, JSON.stringify(pub), JSON.stringify(signing), signature],
  );
  assert.equal(await demo.share(), 1);
  assert.equal(await demo.share(), 0, 'shared once');

  const wrapped = await db.query<{ wrapped_key: string }>(
    "select wrapped_key from desktop_chat_group_keys where chat_id = $1 and device_id = 'mia-new-laptop'",
    [BETA_TEAM],
  );
  const privateKey = await importPrivateKey(await crypto.subtle.exportKey('jwk', pair.privateKey));
  const raw = await unseal(JSON.parse(wrapped.rows[0]!.wrapped_key) as SealedBox, privateKey);
  const key = await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, [
    'decrypt',
  ]);
  const first = history.rows[0]!.content;
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(first.iv) },
    key,
    base64ToBytes(first.ciphertext),
  );
  assert.match(new TextDecoder().decode(plain), /end-to-end encrypted/);
});

test('a restart keeps the demo device’s key and makes no second history', async () => {
  const again = await startDemoDevices(db, { file: join(dir, 'keys.json'), intervalMs: 60_000 });
  again.close();
  const count = await db.query<{ n: number }>(
    'select count(*)::int as n from desktop_messages where chat_id = $1',
    [BETA_TEAM],
  );
  assert.equal(count.rows[0]!.n, 2);
  assert.equal(await again.share(), 0);
});

test('the demo user’s new device is linked with the code it shows, and only that one', async () => {
  const device = await newPrivateKeyJwk();
  const other = await newPrivateKeyJwk();
  const inserted = await db.query<{ id: string }>(
    `insert into desktop_device_links (user_id, public_key) values ($1, $2), ($1, $3) returning id`,
    [users.bea, JSON.stringify(publicJwk(device)), JSON.stringify(publicJwk(other))],
  );
  assert.equal(await demo.link('0000-0000-0000-0000-0000'), false, 'a code nobody shows');
  assert.equal(await demo.link((await linkCode(publicJwk(device))).toLowerCase()), true);
  const rows = await db.query<{ id: string; sealed_identity: string | null }>(
    'select id, sealed_identity from desktop_device_links where id = any($1) order by id',
    [inserted.rows.map((r) => r.id)],
  );
  const answered = rows.rows.filter((r) => r.sealed_identity);
  assert.equal(answered.length, 1, 'only the device with the code');
  const identity = JSON.parse(
    await unsealText(
      JSON.parse(answered[0]!.sealed_identity!) as SealedBox,
      await importPrivateKey(device),
    ),
  ) as JsonWebKey;
  const published = await db.query<{ key_fingerprint: string }>(
    'select key_fingerprint from desktop_identity_keys where user_id = $1',
    [users.bea],
  );
  assert.equal(await keyFingerprint(identity), published.rows[0]!.key_fingerprint);
});
