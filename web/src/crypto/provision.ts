// Making encryption work on this device: its key pair and id, its public
// key registered for the account, and chat keys created and shared with
// every member device. What this produces is exactly what the reader and
// the senders of e2ee.ts consume.

import type { DeviceKey } from './e2ee';
import { logFailure } from '../lib/errors';
import {
  importPrivateKey,
  keyFingerprint,
  newGroupKeyBytes,
  newPrivateKeyJwk,
  publicJwk,
  seal,
  unseal,
  type SealedBox,
} from '@brindlecot/seal';

export interface OwnDeviceKey {
  id: string;
  revoked: boolean;
}

export interface ProvisionStore {
  /** The device's id in the account: the account's own where it has one, else the shared one. */
  readDeviceId(accountId?: string): Promise<string | null>;
  /** Makes `id` the device's id in `accountId` only, or its shared id without one. */
  writeDeviceId(id: string, accountId?: string): Promise<void>;
  /** The private key of device `deviceId` (the shared id's without one). */
  readPrivateKeyJwk(deviceId?: string): Promise<string | null>;
  /** Stores the private key of device `deviceId` (the shared one without) and saves the vault. */
  writePrivateKeyJwk(jwk: string, deviceId?: string): Promise<void>;
  readOwnDeviceKey(
    accountId: string,
    userId: string,
    deviceId: string,
  ): Promise<OwnDeviceKey | null>;
  registerDeviceKey(row: {
    account_id: string;
    user_id: string;
    device_id: string;
    public_key: string;
    key_fingerprint: string;
    platform: string;
  }): Promise<void>;
  touchDeviceKey(id: string): Promise<void>;
  readDeviceKeys(accountId: string, userIds: string[]): Promise<DeviceKey[]>;
  /** Device ids that hold a copy of a version of the chat's key (the first without one). */
  readChatKeyHolders(chatId: string, version?: number): Promise<string[]>;
  readWrappedKey(chatId: string, deviceId: string, version?: number): Promise<SealedBox | null>;
  writeWrappedKeys(
    rows: { chat_id: string; device_id: string; wrapped_key: string }[],
    version?: number,
  ): Promise<void>;
  /** The chat's current key version and whether a new one is due; version 0 without. */
  readChatKeyState?(chatId: string): Promise<{ version: number; due: boolean }>;
  /** The chat's owner and members. */
  readChatMemberIds?(chatId: string): Promise<string[]>;
  /**
   * Makes version `from + 1` current with its copies, in one step; false
   * when another member's client made it first.
   */
  rotateChatKey?(
    chatId: string,
    from: number,
    copies: { device_id: string; wrapped_key: string }[],
  ): Promise<boolean>;
}

export interface Provisioned {
  deviceId: string;
  /** What happened to the account's registration of this device. */
  registration: 'registered' | 'seen' | 'replaced';
}

/**
 * Gives this device a key pair and an id when it has none, and registers
 * its public key for the account (or marks it seen). The device's shared
 * id and key serve every account; a key an account revoked is replaced by
 * a new pair under a new id for that account alone, so the other accounts
 * keep reading with the shared one.
 */
export async function provisionDevice(
  store: ProvisionStore,
  accountId: string,
  userId: string,
  platform: string,
): Promise<Provisioned> {
  const shared = await store.readDeviceId();
  let deviceId = await store.readDeviceId(accountId);
  const own = deviceId !== null && deviceId !== shared;
  let jwkText = deviceId ? await store.readPrivateKeyJwk(own ? deviceId : undefined) : null;
  let fresh = false;
  if (!deviceId || !jwkText) {
    deviceId = crypto.randomUUID();
    jwkText = JSON.stringify(await newPrivateKeyJwk());
    // The key first: a device id without its key would be a dead end.
    if (own) {
      await store.writePrivateKeyJwk(jwkText, deviceId);
      await store.writeDeviceId(deviceId, accountId);
    } else {
      await store.writePrivateKeyJwk(jwkText);
      await store.writeDeviceId(deviceId);
    }
    fresh = true;
  }
  let registered = fresh ? null : await store.readOwnDeviceKey(accountId, userId, deviceId);
  let registration: Provisioned['registration'] = 'registered';
  if (registered?.revoked) {
    // A new pair for this account only.
    deviceId = crypto.randomUUID();
    jwkText = JSON.stringify(await newPrivateKeyJwk());
    await store.writePrivateKeyJwk(jwkText, deviceId);
    await store.writeDeviceId(deviceId, accountId);
    registered = null;
    registration = 'replaced';
  }
  if (registered) {
    await store.touchDeviceKey(registered.id);
    return { deviceId, registration: 'seen' };
  }
  const pub = publicJwk(JSON.parse(jwkText) as JsonWebKey);
  await store.registerDeviceKey({
    account_id: accountId,
    user_id: userId,
    device_id: deviceId,
    public_key: JSON.stringify(pub),
    key_fingerprint: await keyFingerprint(pub),
    platform,
  });
  return { deviceId, registration };
}

/**
 * Makes sure every valid device of the chat's members holds the chat key.
 * Without any copy yet (a new chat), a key is created; otherwise this
 * device must hold one to share it, and does nothing when it does not.
 * Returns the number of copies written.
 */
// Shares of one chat's key run one after another in this page: two at once
// (the chat just created, and the sweep that keys the owner's chats) would
// each find no holder and create a key of its own, and members would get
// copies of different keys.
const sharing = new Map<string, Promise<number>>();

export function shareChatKey(
  store: ProvisionStore,
  accountId: string,
  chatId: string,
  memberIds: string[],
): Promise<number> {
  return inTurn(chatId, () => shareChatKeyNow(store, accountId, chatId, memberIds));
}

/** One chat's key work at a time in this page (sharing and renewing alike). */
function inTurn<T>(chatId: string, work: () => Promise<T>): Promise<T> {
  const before = sharing.get(chatId);
  const run = (before ?? Promise.resolve(0)).catch(() => 0).then(work);
  const held = run.then(
    () => 0,
    () => 0,
  );
  sharing.set(chatId, held);
  void held.then(() => {
    if (sharing.get(chatId) === held) sharing.delete(chatId);
  });
  return run;
}

/**
 * Makes the next version of the chat's key after `from`, sealed only to the
 * valid devices of its members now (those who left, and revoked devices,
 * get none). Resolves to the version now current: the new one, or the one
 * another member's client made first.
 */
export function renewChatKey(
  store: ProvisionStore,
  accountId: string,
  chatId: string,
  from: number,
): Promise<number> {
  return inTurn(chatId, async () => {
    if (!store.readChatMemberIds || !store.rotateChatKey || !store.readChatKeyState) return from;
    const state = await store.readChatKeyState(chatId);
    if (state.version !== from) return state.version;
    const devices = await store.readDeviceKeys(accountId, await store.readChatMemberIds(chatId));
    const raw = newGroupKeyBytes();
    try {
      const copies = [];
      for (const device of devices) {
        const wrapped = await seal(raw.slice(), device.public_key).catch(
          logFailure(`[e2ee] Skipped device ${device.device_id}: its key is not usable`),
        );
        if (wrapped)
          copies.push({ device_id: device.device_id, wrapped_key: JSON.stringify(wrapped) });
      }
      if (!copies.length) throw new Error('No member device can receive the chat’s new key');
      if (await store.rotateChatKey(chatId, from, copies)) return from + 1;
      return (await store.readChatKeyState(chatId)).version;
    } finally {
      raw.fill(0);
    }
  });
}

async function shareChatKeyNow(
  store: ProvisionStore,
  accountId: string,
  chatId: string,
  memberIds: string[],
): Promise<number> {
  // The current version is shared (members who join after a renewal read from it on).
  const { version } = (await store.readChatKeyState?.(chatId)) ?? { version: 0 };
  const holders = new Set(await store.readChatKeyHolders(chatId, version));
  let raw: Uint8Array<ArrayBuffer>;
  if (holders.size === 0) {
    // Only a chat's first key is made here; later ones come with their copies.
    if (version) return 0;
    raw = newGroupKeyBytes();
  } else {
    const deviceId = await store.readDeviceId(accountId);
    const shared = await store.readDeviceId();
    const jwkText = deviceId
      ? await store.readPrivateKeyJwk(deviceId === shared ? undefined : deviceId)
      : null;
    if (!deviceId || !jwkText || !holders.has(deviceId)) return 0;
    const wrapped = await store.readWrappedKey(chatId, deviceId, version);
    if (!wrapped) return 0;
    raw = await unseal(wrapped, await importPrivateKey(JSON.parse(jwkText) as JsonWebKey));
  }
  try {
    const devices = await store.readDeviceKeys(accountId, [...new Set(memberIds)]);
    const rows = [];
    const done = new Set(holders);
    for (const device of devices) {
      if (done.has(device.device_id)) continue;
      done.add(device.device_id);
      // One colleague's unusable key must not keep the others from the chat.
      const wrapped = await seal(raw.slice(), device.public_key).catch(
        logFailure(`[e2ee] Skipped device ${device.device_id}: its key is not usable`),
      );
      if (!wrapped) continue;
      rows.push({
        chat_id: chatId,
        device_id: device.device_id,
        wrapped_key: JSON.stringify(wrapped),
      });
    }
    if (rows.length) await store.writeWrappedKeys(rows, version);
    return rows.length;
  } finally {
    raw.fill(0);
  }
}
