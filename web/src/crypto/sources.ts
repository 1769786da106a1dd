// Where the encryption keys live: the device id in the shell's settings
// store, the device private key in the secret vault (its password in the
// keychain, created once), the rest in the backend.

import type { SupabaseClient } from '@supabase/supabase-js';
import * as v from 'valibot';

import { backend } from '../backend/client';
import { parseRow, parseRows } from '../backend/rows';
import { keychain } from '../bridge/commands';
import { DEVICE_PRIVATE_KEY, store, vault, VAULT_CLIENT, VAULT_SNAPSHOT } from '../bridge/desktop';
import { COMPLIANCE_MEMBER, type DeviceKey, type E2eeSources } from './e2ee';
import type { IdentityRow, IdentitySources, SignedDevice } from './identity';
import type { LinkRow, LinkSources } from './link';
import { shareChatKey, type ProvisionStore } from './provision';
import { isSealedBox, type SealedBox } from '@brindlecot/seal';
import { errorText, logFailure } from '../lib/errors';

// Keys and wrapped keys are stored as JSON text in the backend; older rows
// or other clients may hold the object itself.
function jsonValue(v: unknown): unknown {
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch {
    return null;
  }
}

const jwk = (v: unknown): JsonWebKey | null => {
  const parsed = jsonValue(v);
  return parsed && typeof parsed === 'object' ? (parsed as JsonWebKey) : null;
};

export const DEVICE_CONFIG_STORE = 'device-config.json';
export const DEVICE_ID_KEY = 'device_id';
export const VAULT_PASSWORD_KEY = 'secret_vault_password';

/**
 * The keychain could not be read (locked, an unlock prompt dismissed, the
 * service away): the vault's password may well be there, so nothing is
 * created and the user is asked to retry.
 */
export class KeychainUnavailableError extends Error {
  override readonly name = 'KeychainUnavailableError';
  constructor(cause: unknown) {
    super(`The keychain could not be read: ${errorText(cause) || 'unknown error'}`, { cause });
  }
}

type KeychainItems = Pick<typeof keychain, 'getItem' | 'setItem'>;

/**
 * The vault password from the keychain; 48 random bytes as hex when the
 * keychain says definitely that it holds none. Any other failure to read
 * it is a `KeychainUnavailableError`, and nothing is written: a new
 * password over the old one would lock the vault for good.
 */
export async function vaultPassword(items: KeychainItems = keychain): Promise<string> {
  let held: string | null;
  try {
    held = await items.getItem(VAULT_PASSWORD_KEY);
  } catch (e) {
    throw new KeychainUnavailableError(e);
  }
  if (held) return held;
  const bytes = crypto.getRandomValues(new Uint8Array(48));
  const password = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  await items.setItem(VAULT_PASSWORD_KEY, password);
  return password;
}

/** The vault entry of a device's private key: the shared id's is the original entry. */
const privateKeyEntry = (deviceId?: string) =>
  deviceId ? `${DEVICE_PRIVATE_KEY}:${deviceId}` : DEVICE_PRIVATE_KEY;

/**
 * Reads a private key, loading the vault first when this run has not
 * (loading derives its key from the password: about a second).
 */
async function readVaultKey(deviceId?: string): Promise<string | null> {
  try {
    return await vault.get(VAULT_SNAPSHOT, VAULT_CLIENT, privateKeyEntry(deviceId));
  } catch {
    await vault.load(VAULT_SNAPSHOT, await vaultPassword());
    return vault.get(VAULT_SNAPSHOT, VAULT_CLIENT, privateKeyEntry(deviceId));
  }
}

/** Forgets the loaded vault (at sign-out). */
export function closeVault(): void {
  vault.unload(VAULT_SNAPSHOT).catch(logFailure('[e2ee] Unloading the vault failed'));
}

/**
 * Where this device keeps its ids and private keys. The shared id
 * ("device_id") and key ("device_private_key") serve every account; an
 * account where that key was revoked has an id of its own (in
 * "account_device_ids") whose key is "device_private_key:<id>".
 */
export interface LocalKeys {
  readDeviceId(accountId?: string): Promise<string | null>;
  writeDeviceId(id: string, accountId?: string): Promise<void>;
  readPrivateKeyJwk(deviceId?: string): Promise<string | null>;
  writePrivateKeyJwk(jwk: string, deviceId?: string): Promise<void>;
  listDeviceIds(): Promise<string[]>;
  /** A vault entry's text (identity and signing keys, trust pins), or null. */
  readSecret(name: string): Promise<string | null>;
  writeSecret(name: string, text: string): Promise<void>;
}

export const ACCOUNT_DEVICE_IDS_KEY = 'account_device_ids';

async function accountDeviceIds(): Promise<Record<string, string>> {
  const map = await store.get<unknown>(DEVICE_CONFIG_STORE, ACCOUNT_DEVICE_IDS_KEY);
  if (!map || typeof map !== 'object') return {};
  return Object.fromEntries(
    Object.entries(map).filter((e): e is [string, string] => typeof e[1] === 'string' && !!e[1]),
  );
}

async function sharedDeviceId(): Promise<string | null> {
  const id = await store.get<unknown>(DEVICE_CONFIG_STORE, DEVICE_ID_KEY);
  return typeof id === 'string' && id ? id : null;
}

/** The desktop's: the shell's settings store and the secret vault. */
export const desktopLocalKeys: LocalKeys = {
  async readDeviceId(accountId) {
    const own = accountId ? (await accountDeviceIds())[accountId] : undefined;
    return own ?? sharedDeviceId();
  },
  async writeDeviceId(id, accountId) {
    if (!accountId) {
      await store.set(DEVICE_CONFIG_STORE, DEVICE_ID_KEY, id);
      return;
    }
    await store.set(DEVICE_CONFIG_STORE, ACCOUNT_DEVICE_IDS_KEY, {
      ...(await accountDeviceIds()),
      [accountId]: id,
    });
  },
  async readPrivateKeyJwk(deviceId) {
    // The shared id's key is the original entry, whichever way it is named.
    const shared = deviceId ? await sharedDeviceId() : null;
    return readVaultKey(deviceId && deviceId !== shared ? deviceId : undefined);
  },
  async writePrivateKeyJwk(jwkText, deviceId) {
    // Loaded (or created empty) before the first write of this run.
    await readVaultKey();
    await vault.insert(VAULT_SNAPSHOT, VAULT_CLIENT, privateKeyEntry(deviceId), jwkText);
    await vault.save(VAULT_SNAPSHOT);
  },
  async listDeviceIds() {
    const ids = [await sharedDeviceId(), ...Object.values(await accountDeviceIds())];
    return [...new Set(ids.filter((id): id is string => !!id))];
  },
  async readSecret(name) {
    await readVaultKey();
    return vault.get(VAULT_SNAPSHOT, VAULT_CLIENT, name);
  },
  async writeSecret(name, text) {
    await readVaultKey();
    await vault.insert(VAULT_SNAPSHOT, VAULT_CLIENT, name, text);
    await vault.save(VAULT_SNAPSHOT);
  },
};

const IdentityRowSchema = v.object({
  user_id: v.string(),
  public_key: v.unknown(),
  key_fingerprint: v.string(),
  created_at: v.string(),
  replaced_at: v.nullish(v.string()),
});
const SignedDeviceRowSchema = v.object({
  account_id: v.string(),
  user_id: v.string(),
  device_id: v.string(),
  public_key: v.unknown(),
  signing_key: v.nullish(v.unknown()),
  identity_signature: v.nullish(v.string()),
});
const ComplianceRowSchema = v.object({
  public_key: v.unknown(),
  key_fingerprint: v.string(),
  signed_by: v.nullish(v.string()),
  identity_signature: v.nullish(v.string()),
});
const SIGNED_DEVICE_COLUMNS =
  'account_id, user_id, device_id, public_key, signing_key, identity_signature';

function signedDevices(data: unknown): SignedDevice[] {
  const out: SignedDevice[] = [];
  for (const row of parseRows(SignedDeviceRowSchema, data, 'a device key')) {
    const key = jwk(row.public_key);
    if (!key) continue;
    out.push({
      account_id: row.account_id,
      user_id: row.user_id,
      device_id: row.device_id,
      public_key: key,
      signing_key: jwk(row.signing_key),
      identity_signature: row.identity_signature ?? null,
    });
  }
  return out;
}

/** People's identity keys and their devices' signatures in the backend; secrets in the vault. */
export function identitySources(
  client: () => SupabaseClient,
  local: Pick<LocalKeys, 'readSecret' | 'writeSecret'>,
): IdentitySources {
  return {
    readSecret: local.readSecret,
    writeSecret: local.writeSecret,

    async readIdentityKeys(userIds) {
      if (!userIds.length) return [];
      const { data, error } = await client()
        .from('desktop_identity_keys')
        .select('user_id, public_key, key_fingerprint, created_at, replaced_at')
        .in('user_id', userIds);
      if (error) throw new Error(error.message);
      const rows: IdentityRow[] = [];
      for (const row of parseRows(IdentityRowSchema, data, 'an identity key')) {
        const key = jwk(row.public_key);
        if (key) rows.push({ ...row, public_key: key });
      }
      return rows;
    },

    async publishIdentityKey(row) {
      const { error } = await client().from('desktop_identity_keys').insert(row);
      if (error) throw new Error(error.message);
    },

    async replaceIdentityKey(row) {
      const { data, error } = await client()
        .from('desktop_identity_keys')
        .update({
          public_key: row.public_key,
          key_fingerprint: row.key_fingerprint,
          replaced_at: new Date().toISOString(),
        })
        .eq('user_id', row.user_id)
        .select('user_id');
      if (error) throw new Error(error.message);
      if (!(data ?? []).length) await this.publishIdentityKey(row);
    },

    async readActiveDevices(accountId, userIds) {
      const { data, error } = await client()
        .from('desktop_user_device_keys')
        .select(SIGNED_DEVICE_COLUMNS)
        .eq('account_id', accountId)
        .in('user_id', userIds)
        .is('revoked_at', null)
        .neq('device_id', COMPLIANCE_MEMBER);
      if (error) throw new Error(error.message);
      return signedDevices(data);
    },

    async readDevice(userId, deviceId) {
      const { data, error } = await client()
        .from('desktop_user_device_keys')
        .select(SIGNED_DEVICE_COLUMNS)
        .eq('user_id', userId)
        .eq('device_id', deviceId)
        .limit(1);
      if (error) throw new Error(error.message);
      return signedDevices(data)[0] ?? null;
    },

    async readComplianceRecord(accountId) {
      const { data, error } = await client()
        .from('desktop_account_compliance_keys')
        .select('public_key, key_fingerprint, signed_by, identity_signature')
        .eq('account_id', accountId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      const row = parseRow(ComplianceRowSchema, data, 'the compliance key');
      const key = row && jwk(row.public_key);
      return row && key
        ? {
            public_key: key,
            key_fingerprint: row.key_fingerprint,
            signed_by: row.signed_by ?? null,
            identity_signature: row.identity_signature ?? null,
          }
        : null;
    },

    async writeComplianceSignature(accountId, fingerprint, signature) {
      const { error } = await client().rpc('desktop_sign_compliance_key', {
        p_account_id: accountId,
        p_key_fingerprint: fingerprint,
        p_signature: signature,
      });
      if (error) throw new Error(error.message);
    },

    async writeDeviceSignature(accountId, userId, deviceId, signingKey, signature) {
      const { error } = await client()
        .from('desktop_user_device_keys')
        .update({ signing_key: signingKey, identity_signature: signature })
        .eq('account_id', accountId)
        .eq('user_id', userId)
        .eq('device_id', deviceId);
      if (error) throw new Error(error.message);
    },
  };
}

const ModeRowSchema = v.object({ encryption_mode: v.nullable(v.string()) });
const WrappedKeyRowSchema = v.object({ wrapped_key: v.unknown() });
const PublicKeyRowSchema = v.object({ public_key: v.unknown() });
const DeviceKeyRowSchema = v.object({
  device_id: v.string(),
  public_key: v.unknown(),
  user_id: v.string(),
});
const OwnKeyRowSchema = v.object({ id: v.string(), revoked_at: v.nullable(v.string()) });
const HolderRowSchema = v.object({ device_id: v.string() });
const KeyStateRowSchema = v.object({
  key_version: v.optional(v.number()),
  key_rotation_due: v.optional(v.boolean()),
});

/** The copies of a version of a chat's key: the first in its original table, later ones beside it. */
function versionCopies(client: SupabaseClient, version: number, columns: string) {
  return version
    ? client.from('desktop_chat_key_versions').select(columns).eq('key_version', version)
    : client.from('desktop_chat_group_keys').select(columns);
}
const HeldRowSchema = v.object({ chat_id: v.string() });
const OwnedChatRowSchema = v.object({ id: v.string(), owner_id: v.string() });
const ChatMemberRowSchema = v.object({ chat_id: v.string(), user_id: v.string() });

/**
 * The key sources and the provisioning store of one device over a backend
 * client (`client()` yields the current one).
 */
export function keySources(
  client: () => SupabaseClient,
  local: LocalKeys,
): E2eeSources & ProvisionStore {
  return {
    readDeviceId: local.readDeviceId,
    writeDeviceId: local.writeDeviceId,
    readPrivateKeyJwk: local.readPrivateKeyJwk,
    writePrivateKeyJwk: local.writePrivateKeyJwk,
    listDeviceIds: local.listDeviceIds,

    async readMode(accountId) {
      const { data, error } = await client()
        .from('desktop_chat_settings')
        .select('encryption_mode')
        .eq('account_id', accountId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      return parseRow(ModeRowSchema, data, 'the encryption settings')?.encryption_mode ?? null;
    },

    async readWrappedKey(chatId, deviceId, version = 0) {
      const { data, error } = await versionCopies(client(), version, 'wrapped_key')
        .eq('chat_id', chatId)
        .eq('device_id', deviceId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      const wrapped = jsonValue(parseRow(WrappedKeyRowSchema, data, 'a chat key')?.wrapped_key);
      return isSealedBox(wrapped) ? (wrapped as SealedBox) : null;
    },

    async readChatKeyState(chatId) {
      const { data, error } = await client()
        .from('desktop_chats')
        .select('key_version, key_rotation_due')
        .eq('id', chatId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      const row = parseRow(KeyStateRowSchema, data, 'a chat');
      // A chat this client cannot see (or a backend without versions) is at its first key.
      return { version: row?.key_version ?? 0, due: row?.key_rotation_due ?? false };
    },

    async readChatMemberIds(chatId) {
      const [chat, members] = await Promise.all([
        client().from('desktop_chats').select('owner_id').eq('id', chatId).maybeSingle(),
        client().from('desktop_chat_members').select('user_id').eq('chat_id', chatId),
      ]);
      if (chat.error) throw new Error(chat.error.message);
      if (members.error) throw new Error(members.error.message);
      const owner = parseRow(v.object({ owner_id: v.string() }), chat.data, 'a chat');
      const ids = parseRows(v.object({ user_id: v.string() }), members.data, 'a chat member').map(
        (m) => m.user_id,
      );
      return [...new Set([...(owner ? [owner.owner_id] : []), ...ids])];
    },

    async rotateChatKey(chatId, from, copies) {
      const { data, error } = await client().rpc('desktop_rotate_chat_key', {
        p_chat_id: chatId,
        p_from: from,
        p_copies: copies,
      });
      if (error) throw new Error(error.message);
      return data === true;
    },

    async readDeviceKeys(accountId, userIds) {
      const { data, error } = await client()
        .from('desktop_user_device_keys')
        .select('device_id, public_key, user_id')
        .eq('account_id', accountId)
        .in('user_id', userIds)
        .is('revoked_at', null)
        // The compliance device gets its own copy of each message, never a
        // member's device copy or a chat key.
        .neq('device_id', COMPLIANCE_MEMBER);
      if (error) throw new Error(error.message);
      const keys: DeviceKey[] = [];
      for (const row of parseRows(DeviceKeyRowSchema, data, 'a device key')) {
        const key = jwk(row.public_key);
        if (key) keys.push({ device_id: row.device_id, public_key: key, user_id: row.user_id });
      }
      return keys;
    },

    async readComplianceKey(accountId) {
      const { data, error } = await client()
        .from('desktop_account_compliance_keys')
        .select('public_key')
        .eq('account_id', accountId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      return jwk(parseRow(PublicKeyRowSchema, data, 'the compliance key')?.public_key);
    },

    async hasEncryptedHistory(place) {
      const query =
        place.kind === 'chat'
          ? client().from('desktop_messages').select('id').eq('chat_id', place.chatId)
          : client()
              .from('desktop_direct_messages')
              .select('id')
              .eq('conversation_id', place.conversationId);
      // A stored content without a plain text is an encrypted form.
      const { data, error } = await query.is('content->>plaintext', null).limit(1);
      if (error) throw new Error(error.message);
      return (data ?? []).length > 0;
    },

    async readOwnDeviceKey(accountId, userId, deviceId) {
      const { data, error } = await client()
        .from('desktop_user_device_keys')
        .select('id, revoked_at')
        .eq('account_id', accountId)
        .eq('user_id', userId)
        .eq('device_id', deviceId)
        .maybeSingle();
      if (error) throw new Error(error.message);
      const row = parseRow(OwnKeyRowSchema, data, 'a device key');
      return row ? { id: row.id, revoked: row.revoked_at !== null } : null;
    },

    async registerDeviceKey(row) {
      const { error } = await client().from('desktop_user_device_keys').insert(row);
      if (error) throw new Error(error.message);
    },

    async touchDeviceKey(id) {
      const { error } = await client()
        .from('desktop_user_device_keys')
        .update({ last_seen_at: new Date().toISOString() })
        .eq('id', id);
      if (error) throw new Error(error.message);
    },

    async readChatKeyHolders(chatId, version = 0) {
      const { data, error } = await versionCopies(client(), version, 'device_id').eq(
        'chat_id',
        chatId,
      );
      if (error) throw new Error(error.message);
      return parseRows(HolderRowSchema, data, 'a chat key').map((r) => r.device_id);
    },

    async writeWrappedKeys(rows, version = 0) {
      // Other members' clients may share the same copies at the same moment.
      const { error } = version
        ? await client()
            .from('desktop_chat_key_versions')
            .upsert(
              rows.map((r) => ({ ...r, key_version: version })),
              { onConflict: 'chat_id,key_version,device_id', ignoreDuplicates: true },
            )
        : await client()
            .from('desktop_chat_group_keys')
            .upsert(rows, { onConflict: 'chat_id,device_id', ignoreDuplicates: true });
      if (error) throw new Error(error.message);
    },
  };
}

/** This desktop's sources: the shell for local keys, the session's backend client. */
export const desktopSources = keySources(backend, desktopLocalKeys);

/** The chats whose key this device holds, with their members (the owner included). */
export async function chatsWithHeldKeys(
  client: SupabaseClient,
  deviceId: string,
): Promise<{ chatId: string; memberIds: string[] }[]> {
  // A chat's first key, or a later version (for a member who joined after a renewal).
  const [held, later] = await Promise.all([
    client.from('desktop_chat_group_keys').select('chat_id').eq('device_id', deviceId),
    client.from('desktop_chat_key_versions').select('chat_id').eq('device_id', deviceId),
  ]);
  if (held.error) throw new Error(held.error.message);
  if (later.error) throw new Error(later.error.message);
  const chatIds = [
    ...new Set(
      parseRows(HeldRowSchema, [...(held.data ?? []), ...(later.data ?? [])], 'a chat key').map(
        (r) => r.chat_id,
      ),
    ),
  ];
  if (!chatIds.length) return [];
  const [chats, members] = await Promise.all([
    client.from('desktop_chats').select('id, owner_id').in('id', chatIds),
    client.from('desktop_chat_members').select('chat_id, user_id').in('chat_id', chatIds),
  ]);
  if (chats.error) throw new Error(chats.error.message);
  if (members.error) throw new Error(members.error.message);
  const memberRows = parseRows(ChatMemberRowSchema, members.data, 'a chat member');
  return parseRows(OwnedChatRowSchema, chats.data, 'a chat').map((chat) => ({
    chatId: chat.id,
    memberIds: [
      chat.owner_id,
      ...memberRows.filter((m) => m.chat_id === chat.id).map((m) => m.user_id),
    ],
  }));
}

/**
 * Gives every team chat that the user owns in the account, and that nobody
 * holds a key for yet (the account switched to an encrypted mode), a key
 * sealed to its members' devices. Only the owner creates one, so two
 * members never make two different keys for the same chat.
 */
export async function keyOwnTeamChats(
  client: SupabaseClient,
  store: ProvisionStore,
  accountId: string,
  userId: string,
): Promise<number> {
  const chats = await client
    .from('desktop_chats')
    .select('id')
    .eq('account_id', accountId)
    .eq('owner_id', userId)
    .eq('is_team_chat', true);
  if (chats.error) throw new Error(chats.error.message);
  let written = 0;
  for (const { id } of parseRows(v.object({ id: v.string() }), chats.data, 'a chat')) {
    if ((await store.readChatKeyHolders(id)).length) continue;
    const members = await client.from('desktop_chat_members').select('user_id').eq('chat_id', id);
    if (members.error) throw new Error(members.error.message);
    const memberIds = [
      userId,
      ...parseRows(v.object({ user_id: v.string() }), members.data, 'a chat member').map(
        (m) => m.user_id,
      ),
    ];
    written += await shareChatKey(store, accountId, id, memberIds);
  }
  return written;
}

const LinkRowSchema = v.object({
  id: v.string(),
  public_key: v.unknown(),
  sealed_identity: v.nullable(v.string()),
});

function linkRows(data: unknown): LinkRow[] {
  const rows: LinkRow[] = [];
  for (const row of parseRows(LinkRowSchema, data, 'a device link')) {
    const key = jwk(row.public_key);
    if (key) rows.push({ ...row, public_key: key });
  }
  return rows;
}

/** The user's device links in the backend (only they can see them). */
export function linkSources(client: () => SupabaseClient): LinkSources {
  return {
    async createLink(publicKey) {
      const { data, error } = await client()
        .from('desktop_device_links')
        .insert({ public_key: publicKey })
        .select('id')
        .single();
      if (error) throw new Error(error.message);
      return parseRow(v.object({ id: v.string() }), data, 'a device link')!.id;
    },
    async readLink(id) {
      const { data, error } = await client()
        .from('desktop_device_links')
        .select('id, public_key, sealed_identity')
        .eq('id', id);
      if (error) throw new Error(error.message);
      return linkRows(data)[0] ?? null;
    },
    async listWaitingLinks() {
      const { data, error } = await client()
        .from('desktop_device_links')
        .select('id, public_key, sealed_identity')
        .is('sealed_identity', null)
        .order('created_at', { ascending: false });
      if (error) throw new Error(error.message);
      return linkRows(data);
    },
    async answerLink(id, sealed) {
      const { data, error } = await client()
        .from('desktop_device_links')
        .update({ sealed_identity: sealed })
        .eq('id', id)
        .is('sealed_identity', null)
        .select('id');
      if (error) throw new Error(error.message);
      if (!(data ?? []).length)
        throw new Error('The new device is no longer waiting; ask it for a new code.');
    },
    async deleteLink(id) {
      const { error } = await client().from('desktop_device_links').delete().eq('id', id);
      if (error) throw new Error(error.message);
    },
  };
}
