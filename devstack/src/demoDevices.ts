// Demo colleagues' desktops for the accounts that demonstrate end-to-end
// encryption. Each demo device has a key pair kept in the devstack's state,
// is registered like a real device, holds the keys of its user's team chats
// in encrypted accounts (creating them, with a few encrypted messages, when
// a chat has none), and shares them with every member device that
// registers, as a colleague's running desktop app would. So a user who
// signs in reads the seeded encrypted history on a fresh device.
//
// Like the real client, the demo user has an identity key that signs the
// demo device, the demo messages are signed by the device, and a member's
// device gets a chat key only when its identity signature is valid under
// the member's identity key (trusted on first use, as the client does).
//
// It works on the database directly, standing in for that colleague's
// client; the sealing code is the web client's own.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  bytesToBase64,
  importSigningKey,
  keyFingerprint,
  linkCode,
  normaliseLinkCode,
  sealText,
  publicJwk,
  importPrivateKey,
  newGroupKeyBytes,
  newPrivateKeyJwk,
  newSigningKeyJwk,
  seal,
  signDevice,
  signMessage,
  unseal,
  verifyDevice,
  type SealedBox,
} from '../../packages/seal/src';
import { stateDir, type Database } from './db';

export interface DemoDevice {
  userId: string;
  deviceId: string;
}

/** Bea Owner's desktop, for Beta Labs. */
export const DEMO_DEVICES: DemoDevice[] = [
  { userId: '00000000-0000-4000-8000-000000000005', deviceId: 'demo-bea-desktop' },
];

const DEMO_MESSAGES = [
  'Welcome to the Beta team chat. Messages here are end-to-end encrypted.',
  'The launch checklist is in the project files; ping me with questions.',
];

type Keys = Record<string, JsonWebKey>;

// A demo device's entries besides its sealing key (under its id).
const signingName = (d: DemoDevice) => `${d.deviceId}:signing`;
const identityName = (d: DemoDevice) => `${d.userId}:identity`;

/** The demo devices' private keys: made once, then read from the state file. */
async function loadKeys(file: string): Promise<Keys> {
  const keys: Keys = existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Keys) : {};
  let changed = false;
  for (const d of DEMO_DEVICES) {
    if (!keys[d.deviceId]) {
      keys[d.deviceId] = await newPrivateKeyJwk();
      changed = true;
    }
    for (const name of [signingName(d), identityName(d)]) {
      if (!keys[name]) {
        keys[name] = await newSigningKeyJwk();
        changed = true;
      }
    }
  }
  if (changed) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, JSON.stringify(keys), { mode: 0o600 });
  }
  return keys;
}

const parse = (v: unknown): unknown => {
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch {
    return null;
  }
};

interface DeviceRow {
  device_id: string;
  user_id: string;
  public_key: string;
  signing_key: string | null;
  identity_signature: string | null;
}

export interface DemoDevicesHandle {
  /** One round of sharing; returns the number of copies written. */
  share(): Promise<number>;
  /**
   * The user of a demo device typed `code` on it: the waiting link of that
   * user whose key shows the code gets their identity key. False when none does.
   */
  link(code: string): Promise<boolean>;
  close(): void;
}

export async function startDemoDevices(
  db: Database,
  { file = join(stateDir, 'demo-devices.json'), intervalMs = 2000 } = {},
): Promise<DemoDevicesHandle> {
  const keys = await loadKeys(file);

  // The demo user's identity key, and the device's registration (signed by
  // it) in every encrypted account of the demo user.
  for (const d of DEMO_DEVICES) {
    const jwk = keys[d.deviceId]!;
    const identity = keys[identityName(d)]!;
    await db.query(
      `insert into desktop_identity_keys (user_id, public_key, key_fingerprint, created_at)
       values ($1, $2, $3, now() - interval '1 day')
       on conflict (user_id) do update set public_key = excluded.public_key, key_fingerprint = excluded.key_fingerprint`,
      [d.userId, JSON.stringify(publicJwk(identity)), await keyFingerprint(identity)],
    );
    const accounts = await db.query<{ account_id: string }>(
      `select m.account_id from accounts_memberships m join desktop_chat_settings s on s.account_id = m.account_id
       where m.user_id = $1 and s.encryption_mode <> 'rls_only'`,
      [d.userId],
    );
    const signing = publicJwk(keys[signingName(d)]!);
    for (const { account_id } of accounts.rows) {
      const signature = await signDevice(await importSigningKey(identity), {
        user_id: d.userId,
        account_id,
        device_id: d.deviceId,
        public_key: publicJwk(jwk),
        signing_key: signing,
      });
      await db.query(
        `insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform, last_seen_at, signing_key, identity_signature)
         values ($1, $2, $3, $4, $5, 'Linux', now(), $6, $7)
         on conflict (account_id, user_id, device_id) do update
           set last_seen_at = now(), signing_key = excluded.signing_key, identity_signature = excluded.identity_signature`,
        [
          account_id,
          d.userId,
          d.deviceId,
          JSON.stringify(publicJwk(jwk)),
          await keyFingerprint(jwk),
          JSON.stringify(signing),
          signature,
        ],
      );
    }
  }

  // The identity keys the demo devices first saw, by user: a member's
  // devices are trusted only under the key pinned here.
  const pinned = new Map<string, string>();

  /** Whether a member's device carries a valid signature of their pinned identity key. */
  async function signedDevice(accountId: string, row: DeviceRow): Promise<boolean> {
    const identity = await db.query<{ public_key: string; key_fingerprint: string }>(
      'select public_key, key_fingerprint from desktop_identity_keys where user_id = $1',
      [row.user_id],
    );
    const id = identity.rows[0];
    if (!id || !row.signing_key || !row.identity_signature) return false;
    const first = pinned.get(row.user_id) ?? id.key_fingerprint;
    pinned.set(row.user_id, first);
    if (first !== id.key_fingerprint) return false;
    const pub = parse(row.public_key) as JsonWebKey | null;
    const signing = parse(row.signing_key) as JsonWebKey | null;
    const identityKey = parse(id.public_key) as JsonWebKey | null;
    if (!pub || !signing || !identityKey) return false;
    return verifyDevice(
      identityKey,
      {
        user_id: row.user_id,
        account_id: accountId,
        device_id: row.device_id,
        public_key: pub,
        signing_key: signing,
      },
      row.identity_signature,
    );
  }

  // The team chats a demo device can speak for, with the raw key it holds (or made).
  async function chatKeys(
    d: DemoDevice,
  ): Promise<{ chatId: string; accountId: string; raw: Uint8Array<ArrayBuffer> }[]> {
    const chats = await db.query<{
      id: string;
      account_id: string;
      wrapped: string | null;
      copies: number;
    }>(
      `select c.id, c.account_id,
              (select wrapped_key from desktop_chat_group_keys g where g.chat_id = c.id and g.device_id = $2) as wrapped,
              (select count(*)::int from desktop_chat_group_keys g where g.chat_id = c.id) as copies
       from desktop_chats c join desktop_chat_settings s on s.account_id = c.account_id
       where c.is_team_chat and s.encryption_mode <> 'rls_only'
         and (c.owner_id = $1 or exists (select 1 from desktop_chat_members cm where cm.chat_id = c.id and cm.user_id = $1))`,
      [d.userId, d.deviceId],
    );
    const privateKey = await importPrivateKey(keys[d.deviceId]!);
    const out = [];
    for (const chat of chats.rows) {
      if (chat.wrapped) {
        const box = parse(chat.wrapped) as SealedBox;
        out.push({
          chatId: chat.id,
          accountId: chat.account_id,
          raw: await unseal(box, privateKey),
        });
      } else if (chat.copies === 0) {
        const raw = newGroupKeyBytes();
        await db.query(
          'insert into desktop_chat_group_keys (chat_id, device_id, wrapped_key) values ($1, $2, $3)',
          [
            chat.id,
            d.deviceId,
            JSON.stringify(await seal(raw.slice(), publicJwk(keys[d.deviceId]!))),
          ],
        );
        await postDemoMessages(d, chat.id, raw);
        out.push({ chatId: chat.id, accountId: chat.account_id, raw });
      }
    }
    return out;
  }

  async function postDemoMessages(d: DemoDevice, chatId: string, raw: Uint8Array<ArrayBuffer>) {
    const key = await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, [
      'encrypt',
    ]);
    const signer = await importSigningKey(keys[signingName(d)]!);
    let minutesAgo = DEMO_MESSAGES.length * 5;
    for (const text of DEMO_MESSAGES) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const ciphertext = await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv },
        key,
        new TextEncoder().encode(text),
      );
      const body = { iv: bytesToBase64(iv), ciphertext: bytesToBase64(new Uint8Array(ciphertext)) };
      const messageId = crypto.randomUUID();
      const signature = await signMessage(signer, {
        place: chatId,
        message_id: messageId,
        sender_id: d.userId,
        key_version: 0,
        body: `${body.iv}.${body.ciphertext}`,
      });
      await db.query(
        `insert into desktop_messages (chat_id, sender_id, content, role, created_at)
         values ($1, $2, $3, 'user', now() - make_interval(mins => $4))`,
        [
          chatId,
          d.userId,
          JSON.stringify({
            ...body,
            sig: { v: 1, device_id: d.deviceId, message_id: messageId, key_version: 0, signature },
          }),
          minutesAgo,
        ],
      );
      minutesAgo -= 5;
    }
  }

  async function share(): Promise<number> {
    let written = 0;
    for (const d of DEMO_DEVICES) {
      for (const chat of await chatKeys(d)) {
        const missing = await db.query<DeviceRow>(
          `select distinct on (k.device_id) k.device_id, k.user_id, k.public_key, k.signing_key, k.identity_signature
           from desktop_user_device_keys k
           where k.account_id = $1 and k.revoked_at is null
             and (k.user_id in (select user_id from desktop_chat_members where chat_id = $2)
                  or k.user_id = (select owner_id from desktop_chats where id = $2))
             and not exists (select 1 from desktop_chat_group_keys g where g.chat_id = $2 and g.device_id = k.device_id)`,
          [chat.accountId, chat.chatId],
        );
        for (const device of missing.rows) {
          const pub = parse(device.public_key) as JsonWebKey | null;
          if (!pub || typeof pub !== 'object') continue;
          if (!(await signedDevice(chat.accountId, device))) continue;
          const wrapped = await seal(chat.raw.slice(), pub);
          const r = await db.query(
            `insert into desktop_chat_group_keys (chat_id, device_id, wrapped_key) values ($1, $2, $3)
             on conflict do nothing returning device_id`,
            [chat.chatId, device.device_id, JSON.stringify(wrapped)],
          );
          written += r.rows.length;
        }
        chat.raw.fill(0);
      }
    }
    return written;
  }

  await share();
  let running = false;
  const timer = setInterval(() => {
    if (running) return;
    running = true;
    share()
      .catch((e: unknown) => console.error('devstack: demo devices could not share chat keys:', e))
      .finally(() => (running = false));
  }, intervalMs);
  timer.unref();
  async function link(code: string): Promise<boolean> {
    const wanted = normaliseLinkCode(code);
    for (const d of DEMO_DEVICES) {
      const waiting = await db.query<{ id: string; public_key: string }>(
        `select id, public_key from desktop_device_links
         where user_id = $1 and sealed_identity is null and expires_at > now()`,
        [d.userId],
      );
      for (const row of waiting.rows) {
        const pub = parse(row.public_key) as JsonWebKey | null;
        if (!pub || (await linkCode(pub).catch(() => null)) !== wanted) continue;
        const sealed = await sealText(JSON.stringify(keys[identityName(d)]!), pub);
        await db.query('update desktop_device_links set sealed_identity = $2 where id = $1', [
          row.id,
          JSON.stringify(sealed),
        ]);
        return true;
      }
    }
    return false;
  }

  return { share, link, close: () => clearInterval(timer) };
}
