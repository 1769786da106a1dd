// End-to-end encryption of message content: the account's mode, this
// device's identity and private key, chat (group) keys, the three content
// forms and the reader every view uses.
//
// Unlike a read-everything-every-time design, the device private key is
// kept for the signed-in session as a non-extractable CryptoKey (opening
// the vault costs an Argon2id derivation of about a second), and each
// chat's unwrapped key is kept per chat. `forget()` drops both; the session
// calls it on sign-out and on an account switch.

import { errorText, logFailure } from '../lib/errors';
import { log } from '../bridge/desktop';
import {
  decryptText,
  encryptText,
  importPrivateKey,
  isSealedBox,
  sealText,
  unsealText,
  unwrapGroupKey,
  type MessageStatement,
  type SealedBox,
} from '@brindlecot/seal';
import { IdentityChangedError, type SenderCheck } from './identity';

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
  readDeviceId(accountId?: string): Promise<string | null>;
  /**
   * Every id this device holds: the shared one and those of accounts where
   * it was replaced. Without it, the shared one alone.
   */
  listDeviceIds?(): Promise<string[]>;
  /** The JWK text of a device private key from the vault (the shared id's when none is named), or null. */
  readPrivateKeyJwk(deviceId?: string): Promise<string | null>;
  /** This device's sealed copy of a version of the chat's key (the first without one), or null. */
  readWrappedKey(chatId: string, deviceId: string, version?: number): Promise<SealedBox | null>;
  /** The chat's current key version, and whether a new one is due (someone left). */
  readChatKeyState?(chatId: string): Promise<{ version: number; due: boolean }>;
  /** Makes the next version of the chat's key after `from`; resolves to the version now current. */
  renewChatKey?(accountId: string, chatId: string, from: number): Promise<number>;
  /**
   * The device keys of these users in the account that may be sealed to:
   * not revoked, and (where identities are checked) signed by their
   * owner's trusted identity key.
   */
  readDeviceKeys(accountId: string, userIds: string[]): Promise<DeviceKey[]>;
  /** This device's signature over what it sends in the account, or null when it cannot sign. */
  sign?(
    accountId: string,
    statement: MessageStatement,
  ): Promise<{ device_id: string; signature: string } | null>;
  /** Whether the person's identity key changed and the user has not accepted it. */
  identityChanged?(userId: string): Promise<boolean>;
  /** Of these people, those whose identity key changed and is not accepted. */
  identitiesChanged?(userIds: string[]): Promise<string[]>;
  /** The people of a team chat (its owner and members). */
  readChatMemberIds?(chatId: string): Promise<string[]>;
  /** How a message's signature (or its absence) reads. */
  checkSender?(
    sig: { device_id: string; signature: string } | null,
    statement: MessageStatement,
    createdAt: string | null,
  ): Promise<SenderCheck>;
  /** The account's compliance public key, or null. */
  readComplianceKey(accountId: string): Promise<JsonWebKey | null>;
  /** Whether any message of the place is stored in an encrypted form. */
  hasEncryptedHistory(place: HistoryPlace): Promise<boolean>;
}

export type Content = Record<string, unknown>;

/** A stored message's place, sender and time, as its signature must match them. */
export interface SenderOf {
  /** The chat id, or the direct conversation's id. */
  place: string;
  senderId: string;
  createdAt: string | null;
}

/** The signature beside an encrypted content (older contents carry none). */
export interface ContentSignature {
  v: 1;
  device_id: string;
  message_id: string;
  key_version: number;
  signature: string;
}

export const SIGNATURE_FIELD = 'sig';
/** The chat key version a group-form content was sealed under (absent: the first, 0). */
export const KEY_VERSION_FIELD = 'kv';
/**
 * Who signed a content when that is not its row's sender: the device that
 * wrote an AI answer (answers have no sender), or the person who copied a
 * turn into a fork. Readers check the signature against this person.
 */
export const SIGNER_FIELD = 'signer';

/** Whose signature a content's sender check looks for: its signer's, else its row's sender's. */
export function signerOf(content: unknown, senderId: string | null): string | null {
  const signer =
    content && typeof content === 'object' ? (content as Content)[SIGNER_FIELD] : undefined;
  return typeof signer === 'string' && signer ? signer : senderId;
}

function keyVersionOf(c: Content): number | null {
  const v = c[KEY_VERSION_FIELD];
  if (v === undefined) return 0;
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null;
}

function parseSignature(v: unknown): ContentSignature | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as Partial<ContentSignature>;
  return s.v === 1 &&
    typeof s.device_id === 'string' &&
    typeof s.message_id === 'string' &&
    typeof s.key_version === 'number' &&
    typeof s.signature === 'string'
    ? (s as ContentSignature)
    : null;
}

/** JSON with object keys in order, so a stored (and reordered) content signs the same. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, v]) => v !== undefined)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonicalJson(v)}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

/** What a content's signature covers of its body: a chat's ciphertext, or every sealed copy. */
function signedBody(content: Content): string {
  if (typeof content.ciphertext === 'string') return `${String(content.iv)}.${content.ciphertext}`;
  const copies: Content = {};
  for (const [k, v] of Object.entries(content)) {
    if (k !== SIGNATURE_FIELD && k !== 'files') copies[k] = v;
  }
  return canonicalJson(copies);
}

/** The direct conversation's id of two people: their ids in order. */
export function directPlace(a: string, b: string): string {
  const pair = [a, b].sort();
  return `${pair[0]}:${pair[1]}`;
}

export interface E2ee {
  mode(accountId: string): Promise<EncryptionMode>;
  /**
   * A text in the chat's form; signed by this device when the sender is
   * named. `vouched`: the one named signs what is not theirs as a sender
   * (an answer, a copy), and the content names them as its signer.
   */
  encryptForChat(
    text: string,
    accountId: string,
    chatId: string,
    senderId?: string,
    vouched?: boolean,
  ): Promise<Content>;
  encryptForDirectMessage(
    text: string,
    accountId: string,
    senderId: string,
    recipientId: string,
  ): Promise<Content>;
  /** Display text of a stored content; never fails. */
  read(content: unknown, chatId: string | null): Promise<string>;
  /**
   * Who a stored encrypted content can be believed to come from: null for
   * plain text (nothing to check) and when the check could not be made
   * (the keys could not be read); never fails.
   */
  checkSender(content: unknown, message: SenderOf): Promise<SenderCheck | null>;
  /** Drops the senders' verdicts (the trust in someone changed). */
  forgetSenders(): void;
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
  let uncheckedSaid = false;
  let senders = new WeakMap<object, Map<string, Promise<SenderCheck | null>>>();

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

  const chatKey = (chatId: string, version = 0) => {
    const held = `${chatId}#${version}`;
    return memo(
      () => chatKeys.get(held) ?? null,
      (p) => (p ? chatKeys.set(held, p) : chatKeys.delete(held)),
      async () => {
        for (const id of await devices()) {
          const wrapped = await sources.readWrappedKey(chatId, id, version);
          if (wrapped) return unwrapGroupKey(wrapped, await devicePrivateKey(id));
        }
        throw new Error(NO_GROUP_KEY);
      },
    );
  };

  // The version new messages of the chat are sealed under: a new one first
  // when someone left since the last (the backend marks it due).
  async function sendingVersion(accountId: string, chatId: string): Promise<number> {
    const state = (await sources.readChatKeyState?.(chatId)) ?? { version: 0, due: false };
    if (!state.due || !sources.renewChatKey) return state.version;
    return sources.renewChatKey(accountId, chatId, state.version);
  }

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

  // Signs a sealed content for its place when this device can sign.
  async function signed(
    content: Content,
    accountId: string,
    place: string,
    senderId: string,
    keyVersion = 0,
  ): Promise<Content> {
    if (!sources.sign) return content;
    const statement: MessageStatement = {
      place,
      message_id: crypto.randomUUID(),
      sender_id: senderId,
      key_version: keyVersion,
      body: signedBody(content),
    };
    const sig = await sources.sign(accountId, statement);
    if (!sig) return content;
    const signature: ContentSignature = {
      v: 1,
      device_id: sig.device_id,
      message_id: statement.message_id,
      key_version: keyVersion,
      signature: sig.signature,
    };
    return { ...content, [SIGNATURE_FIELD]: signature };
  }

  async function checkSenderNow(c: Content, message: SenderOf): Promise<SenderCheck | null> {
    const sig = parseSignature(c[SIGNATURE_FIELD]);
    try {
      return await sources.checkSender!(
        sig && { device_id: sig.device_id, signature: sig.signature },
        {
          place: message.place,
          message_id: sig?.message_id ?? '',
          sender_id: message.senderId,
          // The version the content names, so a signature cannot be moved to another.
          key_version: keyVersionOf(c) ?? -1,
          body: signedBody(c),
        },
        message.createdAt,
      );
    } catch (e) {
      // Not checked (the backend could not be reached): no verdict, asked
      // again later. Said once per session, not once per message.
      if (!uncheckedSaid) log('warn', `[e2ee] Senders could not be checked: ${errorText(e)}`);
      uncheckedSaid = true;
      return null;
    }
  }

  return {
    mode,

    async encryptForChat(text, accountId, chatId, senderId, vouched = false) {
      if ((await mode(accountId)) === 'rls_only') {
        await mayGoPlain({ kind: 'chat', chatId });
        return { plaintext: text };
      }
      // What someone writes to the chat waits while a member's key changed unaccepted.
      if (senderId && !vouched && sources.identitiesChanged && sources.readChatMemberIds) {
        const others = (await sources.readChatMemberIds(chatId)).filter((m) => m !== senderId);
        const [changed] = others.length ? await sources.identitiesChanged(others) : [];
        if (changed) throw new IdentityChangedError(changed);
      }
      const version = await sendingVersion(accountId, chatId);
      const content: Content = { ...(await encryptText(text, await chatKey(chatId, version))) };
      // The first version is not named, so older clients read those messages as before.
      if (version) content[KEY_VERSION_FIELD] = version;
      if (!senderId) return content;
      if (vouched) content[SIGNER_FIELD] = senderId;
      return signed(content, accountId, chatId, senderId, version);
    },

    async encryptForDirectMessage(text, accountId, senderId, recipientId) {
      const m = await mode(accountId);
      if (m === 'rls_only') {
        const pair = [senderId, recipientId].sort();
        await mayGoPlain({ kind: 'dm', conversationId: `${pair[0]}:${pair[1]}` });
        return { plaintext: text };
      }
      if (await sources.identityChanged?.(recipientId)) throw new IdentityChangedError(recipientId);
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
      return signed(content, accountId, directPlace(senderId, recipientId), senderId);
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
            const version = keyVersionOf(c);
            if (version === null) return NOT_AVAILABLE;
            return await decryptText(
              { iv: c.iv, ciphertext: c.ciphertext },
              await chatKey(chatId, version),
            );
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

    checkSender(content, message) {
      if (!content || typeof content !== 'object') return Promise.resolve(null);
      const c = content as Content;
      if (typeof c.plaintext === 'string' || !sources.checkSender) return Promise.resolve(null);
      // A verdict is kept with the content it was made for (and the place and sender it was asked with).
      const key = `${message.place}/${message.senderId}/${message.createdAt ?? ''}`;
      let held = senders.get(c);
      if (!held) senders.set(c, (held = new Map()));
      const known = held.get(key);
      if (known) return known;
      const checking = checkSenderNow(c, message);
      held.set(key, checking);
      const cache = held;
      void checking.then((verdict) => {
        if (verdict === null) cache.delete(key);
      });
      return checking;
    },

    forgetSenders() {
      senders = new WeakMap();
    },

    acceptPlain(place) {
      plainAllowed.add(place);
    },

    forget() {
      generation++;
      uncheckedSaid = false;
      senders = new WeakMap();
      plainAllowed.clear();
      deviceIds = null;
      privateKeys.clear();
      chatKeys.clear();
      knownModes.clear();
      texts = new WeakMap();
    },
  };
}
