// Demo colleagues' desktops for the accounts that demonstrate end-to-end
// encryption. Each demo device has a key pair kept in the devstack's state,
// is registered like a real device, holds the keys of its user's team chats
// in encrypted accounts (creating them, with a few encrypted messages, when
// a chat has none), and shares them with every member device that
// registers, as a colleague's running desktop app would. So a user who
// signs in reads the seeded encrypted history on a fresh device.
//
// It works on the database directly, standing in for that colleague's
// client; the sealing code is the web client's own.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  bytesToBase64,
  keyFingerprint,
  publicJwk,
  importPrivateKey,
  newGroupKeyBytes,
  newPrivateKeyJwk,
  seal,
  unseal,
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

/** The demo devices' private keys: made once, then read from the state file. */
async function loadKeys(file: string): Promise<Keys> {
  const keys: Keys = existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Keys) : {};
  let changed = false;
  for (const d of DEMO_DEVICES) {
    if (!keys[d.deviceId]) {
      keys[d.deviceId] = await newPrivateKeyJwk();
      changed = true;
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

export interface DemoDevicesHandle {
  /** One round of sharing; returns the number of copies written. */
  share(): Promise<number>;
  close(): void;
}

export async function startDemoDevices(
  db: Database,
  { file = join(stateDir, 'demo-devices.json'), intervalMs = 2000 } = {},
): Promise<DemoDevicesHandle> {
  const keys = await loadKeys(file);

  // Registration in every encrypted account of the demo user.
  for (const d of DEMO_DEVICES) {
    const jwk = keys[d.deviceId]!;
    await db.query(
      `insert into desktop_user_device_keys (account_id, user_id, device_id, public_key, key_fingerprint, platform, last_seen_at)
       select m.account_id, m.user_id, $2, $3, $4, 'Linux', now()
       from accounts_memberships m join desktop_chat_settings s on s.account_id = m.account_id
       where m.user_id = $1 and s.encryption_mode <> 'rls_only'
       on conflict (account_id, user_id, device_id) do update set last_seen_at = now()`,
      [d.userId, d.deviceId, JSON.stringify(publicJwk(jwk)), await keyFingerprint(jwk)],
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
        await postDemoMessages(chat.id, d.userId, raw);
        out.push({ chatId: chat.id, accountId: chat.account_id, raw });
      }
    }
    return out;
  }

  async function postDemoMessages(chatId: string, senderId: string, raw: Uint8Array<ArrayBuffer>) {
    const key = await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, [
      'encrypt',
    ]);
    let minutesAgo = DEMO_MESSAGES.length * 5;
    for (const text of DEMO_MESSAGES) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const ciphertext = await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv },
        key,
        new TextEncoder().encode(text),
      );
      await db.query(
        `insert into desktop_messages (chat_id, sender_id, content, role, created_at)
         values ($1, $2, $3, 'user', now() - make_interval(mins => $4))`,
        [
          chatId,
          senderId,
          JSON.stringify({
            iv: bytesToBase64(iv),
            ciphertext: bytesToBase64(new Uint8Array(ciphertext)),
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
        const missing = await db.query<{ device_id: string; public_key: string }>(
          `select distinct on (k.device_id) k.device_id, k.public_key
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
  return { share, close: () => clearInterval(timer) };
}
