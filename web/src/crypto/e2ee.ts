// End-to-end encryption of message content: the account's mode, this
// device's identity and private key, chat (group) keys, the three content
// forms and the reader every view uses.
//
// Unlike a read-everything-every-time design, the device private key is
// kept for the signed-in session as a non-extractable CryptoKey (opening
// the vault costs an Argon2id derivation of about a second), and each
// chat's unwrapped key is kept per chat. `forget()` drops both; the session
// calls it on sign-out and on an account switch.

import { logFailure } from '../lib/errors';
import {
  decryptText,
  encryptText,
  importPrivateKey,
  isSealedBox,
  sealText,
  unsealText,
  unwrapGroupKey,
  type SealedBox,
} from '@brindlecot/seal';

export type EncryptionMode = 'rls_only' | 'full_e2ee' | 'compliance_e2ee';

export const NOT_AVAILABLE = '[Encrypted — not available on this device]';
export const INTEGRITY_FAILED = '[Encrypted — decryption failed: message integrity check failed]';
export const NO_GROUP_KEY = 'No group key available for this chat on this device';
export const NO_DEVICE_ID = 'Device not registered — no device_id in local store';
export const NO_PRIVATE_KEY = 'The device private key is missing from the vault';
export const NO_DEVICE_KEYS =
  'Cannot send encrypted message: no registered device keys found for sender or recipient. Both parties must sign in on the desktop app to register their encryption keys before exchanging encrypted messages.';
export const NO_COMPLIANCE_KEY =
  'Compliance key not found. Mode 3 requires a provisioned compliance key. Contact your workspace owner to provision a compliance key.';
export const COMPLIANCE_MEMBER = '__compliance__';
export const MODE_UNKNOWN =
  "The account's encryption mode could not be read, so the message was not sent. Try again when the connection is back.";

export const MODE_UNRECOGNISED =
  "The account's encryption mode is not one this version of the app knows, so the message was not sent. Update the app and try again.";
export const PLAIN_INTO_ENCRYPTED =
  'This conversation is end-to-end encrypted, but your organisation now stores new messages readable by the service. Confirm to send it without end-to-end encryption.';

/**
 * A text would go in the clear into a conversation whose history is
 * encrypted (the account's mode was lowered): the sender confirms first,
 * then `acceptPlain(place)` lets it through for the session.
 */
export class PlainIntoEncryptedError extends Error {
  override readonly name = 'PlainIntoEncryptedError';
  constructor(readonly place: string) {
    super(PLAIN_INTO_ENCRYPTED);
  }
}

/**
 * The recipient of a direct message has no device that could read it: sealed
 * to the sender's devices alone it would never reach them, so it is not sent.
 */
export class RecipientWithoutDeviceError extends Error {
  override readonly name = 'RecipientWithoutDeviceError';
  constructor(readonly recipientId: string) {
    super(recipientWithoutDevice('The recipient'));
  }
}

export const recipientWithoutDevice = (name: string) =>
  `${name} has no device that can read encrypted messages yet`;

/** A conversation whose history is asked about: a chat, or two people's direct messages. */
export type HistoryPlace =
  { kind: 'chat'; chatId: string } | { kind: 'dm'; conversationId: string };

export interface DeviceKey {
  device_id: string;
  public_key: JsonWebKey;
  user_id: string;
}

/** Where the keys and settings come from: the desktop shell and the backend. */
export interface E2eeSources {
  /** `encryption_mode` of the account's settings row, or null without one. */
  readMode(accountId: string): Promise<string | null>;
  /** "device_id" of "device-config.json" (the device's shared id), or null. */
  readDeviceId(): Promise<string | null>;
  /**
   * Every id this device holds: the shared one and those of accounts where
   * it was replaced. Without it, the shared one alone.
   */
  listDeviceIds?(): Promise<string[]>;
  /** The JWK text of a device private key from the vault (the shared id's when none is named), or null. */
  readPrivateKeyJwk(deviceId?: string): Promise<string | null>;
  /** This device's sealed copy of the chat key, or null. */
  readWrappedKey(chatId: string, deviceId: string): Promise<SealedBox | null>;
  /** Valid (not revoked) device keys of these users in the account. */
  readDeviceKeys(accountId: string, userIds: string[]): Promise<DeviceKey[]>;
  /** The account's compliance public key, or null. */
  readComplianceKey(accountId: string): Promise<JsonWebKey | null>;
  /** Whether any message of the place is stored in an encrypted form. */
  hasEncryptedHistory(place: HistoryPlace): Promise<boolean>;
}

export type Content = Record<string, unknown>;

export interface E2ee {
  mode(accountId: string): Promise<EncryptionMode>;
  encryptForChat(text: string, accountId: string, chatId: string): Promise<Content>;
  encryptForDirectMessage(
    text: string,
    accountId: string,
    senderId: string,
    recipientId: string,
  ): Promise<Content>;
  /** Display text of a stored content; never fails. */
  read(content: unknown, chatId: string | null): Promise<string>;
  /** Lets plain text into `place` (a `PlainIntoEncryptedError`'s) for the session. */
  acceptPlain(place: string): void;
  /** Drops the keys kept in memory. */
  forget(): void;
}

const MODES: EncryptionMode[] = ['rls_only', 'full_e2ee', 'compliance_e2ee'];

export function createE2ee(sources: E2eeSources): E2ee {
  let deviceIds: Promise<string[]> | null = null;
  const privateKeys = new Map<string, Promise<CryptoKey>>();
  const chatKeys = new Map<string, Promise<CryptoKey>>();
  // Texts already read, by the content object the view holds: a re-render
  // costs nothing, and the entries go with the objects.
  let texts = new WeakMap<object, Promise<string>>();
  // Bumped by forget(), so a load that was under way does not refill the cache.
  let generation = 0;

  // Keeps a successful result for the session; a failure is not kept, so a
  // later call tries again (for example after the device was provisioned).
  function memo<T>(
    get: () => Promise<T> | null,
    set: (p: Promise<T> | null) => void,
    load: () => Promise<T>,
  ) {
    const held = get();
    if (held) return held;
    const mine = generation;
    const p = load();
    set(p);
    p.catch(() => {
      if (generation === mine && get() === p) set(null);
    });
    return p;
  }

  // This device's ids: the shared one, and each account's own where one was
  // made (after a revocation there). Reads try each.
  const devices = () =>
    memo(
      () => deviceIds,
      (p) => {
        deviceIds = p;
      },
      async () => {
        const ids = sources.listDeviceIds
          ? await sources.listDeviceIds()
          : [await sources.readDeviceId()].filter((id): id is string => !!id);
        if (!ids.length) throw new Error(NO_DEVICE_ID);
        return ids;
      },
    );

  const devicePrivateKey = (id: string) =>
    memo(
      () => privateKeys.get(id) ?? null,
      (p) => (p ? privateKeys.set(id, p) : privateKeys.delete(id)),
      async () => {
        const text = await sources.readPrivateKeyJwk(id);
        if (!text) throw new Error(NO_PRIVATE_KEY);
        return importPrivateKey(JSON.parse(text) as JsonWebKey);
      },
    );

  const chatKey = (chatId: string) =>
    memo(
      () => chatKeys.get(chatId) ?? null,
      (p) => (p ? chatKeys.set(chatId, p) : chatKeys.delete(chatId)),
      async () => {
        for (const id of await devices()) {
          const wrapped = await sources.readWrappedKey(chatId, id);
          if (wrapped) return unwrapGroupKey(wrapped, await devicePrivateKey(id));
        }
        throw new Error(NO_GROUP_KEY);
      },
    );

  // The mode last read per account. A read that fails falls back to it,
  // never to the plain form: a failed read in an encrypted account must not
  // send text in the clear. Without one the read's failure stands.
  const knownModes = new Map<string, EncryptionMode>();
  const mode = async (accountId: string): Promise<EncryptionMode> => {
    let m: string | null;
    try {
      m = await sources.readMode(accountId);
    } catch {
      const known = knownModes.get(accountId);
      if (known) return known;
      throw new Error(MODE_UNKNOWN);
    }
    // No settings row is the plain mode; a value this version does not know
    // is refused, never taken for plain.
    if (m !== null && !MODES.includes(m as EncryptionMode)) throw new Error(MODE_UNRECOGNISED);
    const value = (m ?? 'rls_only') as EncryptionMode;
    knownModes.set(accountId, value);
    return value;
  };

  // Places plain text may go into: confirmed by the sender, or without
  // encrypted history (that answer is kept: a plain account adds none).
  const plainAllowed = new Set<string>();
  const mayGoPlain = async (place: HistoryPlace) => {
    const key = place.kind === 'chat' ? `chat:${place.chatId}` : `dm:${place.conversationId}`;
    if (plainAllowed.has(key)) return;
    if (await sources.hasEncryptedHistory(place)) throw new PlainIntoEncryptedError(key);
    plainAllowed.add(key);
  };

  return {
    mode,

    async encryptForChat(text, accountId, chatId) {
      if ((await mode(accountId)) === 'rls_only') {
        await mayGoPlain({ kind: 'chat', chatId });
        return { plaintext: text };
      }
      return { ...(await encryptText(text, await chatKey(chatId))) };
    },

    async encryptForDirectMessage(text, accountId, senderId, recipientId) {
      const m = await mode(accountId);
      if (m === 'rls_only') {
        const pair = [senderId, recipientId].sort();
        await mayGoPlain({ kind: 'dm', conversationId: `${pair[0]}:${pair[1]}` });
        return { plaintext: text };
      }
      const keys = await sources.readDeviceKeys(accountId, [...new Set([senderId, recipientId])]);
      if (!keys.length) throw new Error(NO_DEVICE_KEYS);
      if (!keys.some((k) => k.user_id === recipientId))
        throw new RecipientWithoutDeviceError(recipientId);
      const content: Content = {};
      for (const key of keys) {
        // A stored key that is not a usable point is skipped, not fatal.
        const sealed = await sealText(text, key.public_key).catch(
          logFailure(`[e2ee] Skipped device ${key.device_id}: its key is not usable`),
        );
        if (sealed) content[key.device_id] = sealed;
      }
      if (!Object.keys(content).length) throw new Error(NO_DEVICE_KEYS);
      // Only the sender's own devices took a copy: the recipient could not read it.
      if (!keys.some((k) => k.user_id === recipientId && k.device_id in content))
        throw new RecipientWithoutDeviceError(recipientId);
      if (m === 'compliance_e2ee') {
        const compliance = await sources.readComplianceKey(accountId);
        if (!compliance) throw new Error(NO_COMPLIANCE_KEY);
        content[COMPLIANCE_MEMBER] = await sealText(text, compliance);
      }
      return content;
    },

    read(content, chatId) {
      if (!content || typeof content !== 'object') return Promise.resolve(NOT_AVAILABLE);
      const c = content as Content;
      if (typeof c.plaintext === 'string') return Promise.resolve(c.plaintext);
      const held = texts.get(c);
      if (held) return held;
      const reading = (async () => {
        try {
          if (typeof c.iv === 'string' && typeof c.ciphertext === 'string') {
            if (!chatId) return NOT_AVAILABLE;
            return await decryptText({ iv: c.iv, ciphertext: c.ciphertext }, await chatKey(chatId));
          }
          // The per-device form: this device reads the member named by one of its ids.
          for (const id of await devices()) {
            const mine = c[id];
            if (isSealedBox(mine)) return await unsealText(mine, await devicePrivateKey(id));
          }
          return NOT_AVAILABLE;
        } catch (e) {
          return e instanceof Error && e.name === 'OperationError'
            ? INTEGRITY_FAILED
            : NOT_AVAILABLE;
        }
      })();
      // A placeholder is not kept: the keys may arrive later.
      const cache = texts;
      cache.set(c, reading);
      void reading.then((text) => {
        if (text === NOT_AVAILABLE && cache.get(c) === reading) cache.delete(c);
      });
      return reading;
    },

    acceptPlain(place) {
      plainAllowed.add(place);
    },

    forget() {
      generation++;
      plainAllowed.clear();
      deviceIds = null;
      privateKeys.clear();
      chatKeys.clear();
      knownModes.clear();
      texts = new WeakMap();
    },
  };
}
