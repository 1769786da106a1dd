// @vitest-environment node

import { describe, expect, it } from 'vitest';

import { createE2ee, type DeviceKey } from './e2ee';
import { provisionDevice, shareChatKey, type ProvisionStore } from './provision';
import { keyFingerprint, publicJwk, type SealedBox } from '@brindlecot/seal';

interface Row {
  id: string;
  account_id: string;
  user_id: string;
  device_id: string;
  public_key: string;
  revoked: boolean;
  touched: number;
}

/** A backend shared by several devices, and one device's local store. */
function backend() {
  return { keys: [] as Row[], wrapped: new Map<string, string>() };
}

function deviceStore(b: ReturnType<typeof backend>) {
  // The shared id and key, and accounts' own ids with their keys by id.
  const local = {
    deviceId: null as string | null,
    jwk: null as string | null,
    accountIds: new Map<string, string>(),
    keys: new Map<string, string>(),
  };
  const store: ProvisionStore = {
    readDeviceId: async (account) =>
      (account ? local.accountIds.get(account) : undefined) ?? local.deviceId,
    writeDeviceId: async (id, account) =>
      void (account ? local.accountIds.set(account, id) : (local.deviceId = id)),
    readPrivateKeyJwk: async (device) =>
      device && device !== local.deviceId ? (local.keys.get(device) ?? null) : local.jwk,
    writePrivateKeyJwk: async (jwk, device) =>
      void (device ? local.keys.set(device, jwk) : (local.jwk = jwk)),
    readOwnDeviceKey: async (account, user, device) => {
      const row = b.keys.find(
        (k) => k.account_id === account && k.user_id === user && k.device_id === device,
      );
      return row ? { id: row.id, revoked: row.revoked } : null;
    },
    registerDeviceKey: async (row) =>
      void b.keys.push({ ...row, id: `k${b.keys.length}`, revoked: false, touched: 0 }),
    touchDeviceKey: async (id) => void b.keys.find((k) => k.id === id)!.touched++,
    readDeviceKeys: async (account, users): Promise<DeviceKey[]> =>
      b.keys
        .filter((k) => k.account_id === account && users.includes(k.user_id) && !k.revoked)
        .map((k) => ({
          device_id: k.device_id,
          user_id: k.user_id,
          public_key: JSON.parse(k.public_key),
        })),
    readChatKeyHolders: async (chat) =>
      [...b.wrapped.keys()]
        .filter((k) => k.startsWith(`${chat}/`))
        .map((k) => k.slice(chat.length + 1)),
    readWrappedKey: async (chat, device) => {
      const text = b.wrapped.get(`${chat}/${device}`);
      return text ? (JSON.parse(text) as SealedBox) : null;
    },
    writeWrappedKeys: async (rows) => {
      for (const r of rows) b.wrapped.set(`${r.chat_id}/${r.device_id}`, r.wrapped_key);
    },
  };
  // The same device reading messages.
  const reader = () =>
    createE2ee({
      readMode: async () => 'full_e2ee',
      readDeviceId: () => store.readDeviceId(),
      listDeviceIds: async () =>
        [local.deviceId, ...local.accountIds.values()].filter((id): id is string => !!id),
      readPrivateKeyJwk: store.readPrivateKeyJwk,
      readWrappedKey: store.readWrappedKey,
      readDeviceKeys: store.readDeviceKeys,
      readComplianceKey: async () => null,
      hasEncryptedHistory: async () => false,
    });
  return { local, store, reader };
}

describe('device provisioning', () => {
  it('creates a key pair and id once, registers the public key, and later only marks it seen', async () => {
    const b = backend();
    const laptop = deviceStore(b);
    const first = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    expect(first.registration).toBe('registered');
    expect(laptop.local.deviceId).toBe(first.deviceId);
    const jwk = JSON.parse(laptop.local.jwk!) as JsonWebKey;
    expect(jwk.d).toBeTruthy();
    expect(b.keys).toHaveLength(1);
    const row = b.keys[0]!;
    expect(JSON.parse(row.public_key)).toEqual(publicJwk(jwk));
    expect(row.public_key).not.toContain('"d"');
    expect((row as unknown as { key_fingerprint: string }).key_fingerprint).toBe(
      await keyFingerprint(jwk),
    );

    const again = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    expect(again).toEqual({ deviceId: first.deviceId, registration: 'seen' });
    expect(b.keys).toHaveLength(1);
    expect(b.keys[0]!.touched).toBe(1);

    // Another account of the same user registers the same device key.
    await provisionDevice(laptop.store, 'acc-2', 'u1', 'linux');
    expect(b.keys.map((k) => [k.account_id, k.device_id])).toEqual([
      ['acc', first.deviceId],
      ['acc-2', first.deviceId],
    ]);
  });

  it('replaces a key revoked in one account for that account alone', async () => {
    const b = backend();
    const laptop = deviceStore(b);
    const first = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    await provisionDevice(laptop.store, 'acc-2', 'u1', 'linux');
    const sharedKey = laptop.local.jwk;
    b.keys[0]!.revoked = true;
    const next = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    expect(next.registration).toBe('replaced');
    expect(next.deviceId).not.toBe(first.deviceId);
    expect(laptop.local.keys.get(next.deviceId)).not.toBe(sharedKey);
    // The other account keeps the shared id and key.
    expect(laptop.local.jwk).toBe(sharedKey);
    expect(laptop.local.deviceId).toBe(first.deviceId);
    expect(await provisionDevice(laptop.store, 'acc-2', 'u1', 'linux')).toEqual({
      deviceId: first.deviceId,
      registration: 'seen',
    });
    expect(await provisionDevice(laptop.store, 'acc', 'u1', 'linux')).toEqual({
      deviceId: next.deviceId,
      registration: 'seen',
    });
    expect(b.keys.filter((k) => !k.revoked).map((k) => [k.account_id, k.device_id])).toEqual([
      ['acc-2', first.deviceId],
      ['acc', next.deviceId],
    ]);
  });

  it('reads what was sealed to either of its ids after a replacement', async () => {
    const b = backend();
    const laptop = deviceStore(b);
    const first = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    const oldPub = JSON.parse(b.keys[0]!.public_key) as JsonWebKey;
    b.keys[0]!.revoked = true;
    const next = await provisionDevice(laptop.store, 'acc', 'u1', 'linux');
    const newPub = JSON.parse(b.keys.at(-1)!.public_key) as JsonWebKey;
    const reader = laptop.reader();
    const { sealText } = await import('@brindlecot/seal');
    expect(await reader.read({ [first.deviceId]: await sealText('before', oldPub) }, null)).toBe(
      'before',
    );
    expect(await reader.read({ [next.deviceId]: await sealText('after', newPub) }, null)).toBe(
      'after',
    );
  });
});

describe('chat keys', () => {
  it('are created for a new chat, shared with members’ devices later, and never with revoked ones', async () => {
    const b = backend();
    const alice = deviceStore(b);
    const bob = deviceStore(b);
    const bobPhone = deviceStore(b);
    await provisionDevice(alice.store, 'acc', 'alice', 'linux');
    await provisionDevice(bob.store, 'acc', 'bob', 'linux');

    expect(await shareChatKey(alice.store, 'acc', 'chat-1', ['alice', 'bob'])).toBe(2);
    const content = await alice.reader().encryptForChat('hello team', 'acc', 'chat-1');
    expect(await bob.reader().read(content, 'chat-1')).toBe('hello team');

    // Bob signs in on a second device; it has no copy until someone shares.
    await provisionDevice(bobPhone.store, 'acc', 'bob', 'linux');
    expect(await bobPhone.reader().read(content, 'chat-1')).toBe(
      '[Encrypted — not available on this device]',
    );
    // A device without a copy cannot share; a holder can.
    expect(await shareChatKey(bobPhone.store, 'acc', 'chat-1', ['alice', 'bob'])).toBe(0);
    expect(await shareChatKey(bob.store, 'acc', 'chat-1', ['alice', 'bob'])).toBe(1);
    expect(await bobPhone.reader().read(content, 'chat-1')).toBe('hello team');

    // A revoked device gets nothing.
    const carol = deviceStore(b);
    await provisionDevice(carol.store, 'acc', 'carol', 'linux');
    b.keys.find((k) => k.user_id === 'carol')!.revoked = true;
    expect(await shareChatKey(alice.store, 'acc', 'chat-1', ['alice', 'bob', 'carol'])).toBe(0);
    expect([...b.wrapped.keys()].some((k) => k.endsWith(carol.local.deviceId!))).toBe(false);
  });

  it('shared twice at once for a new chat, are one key', async () => {
    const b = backend();
    const alice = deviceStore(b);
    const bob = deviceStore(b);
    await provisionDevice(alice.store, 'acc', 'alice', 'linux');
    await provisionDevice(bob.store, 'acc', 'bob', 'linux');
    // Both see no holder at first if they run side by side.
    const [first, second] = await Promise.all([
      shareChatKey(alice.store, 'acc', 'chat-2', ['alice']),
      shareChatKey(alice.store, 'acc', 'chat-2', ['alice', 'bob']),
    ]);
    expect([first, second]).toEqual([1, 1]);
    const content = await alice.reader().encryptForChat('one key', 'acc', 'chat-2');
    expect(await bob.reader().read(content, 'chat-2')).toBe('one key');
  });

  it('skip a colleague’s unusable key instead of stopping', async () => {
    const b = backend();
    const alice = deviceStore(b);
    const bob = deviceStore(b);
    await provisionDevice(alice.store, 'acc', 'alice', 'linux');
    // Stored before the backend checked keys: not a point on the curve.
    b.keys.push({
      id: 'bad',
      account_id: 'acc',
      user_id: 'mallory',
      device_id: 'dev-bad',
      public_key: JSON.stringify({ kty: 'EC', crv: 'P-256', x: 'eA', y: 'eQ' }),
      revoked: false,
      touched: 0,
    });
    await provisionDevice(bob.store, 'acc', 'bob', 'linux');
    expect(await shareChatKey(alice.store, 'acc', 'chat-1', ['alice', 'mallory', 'bob'])).toBe(2);
    const content = await alice.reader().encryptForChat('still shared', 'acc', 'chat-1');
    expect(await bob.reader().read(content, 'chat-1')).toBe('still shared');
  });
});
