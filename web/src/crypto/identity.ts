// People's identity keys and the devices they vouch for, as this device
// trusts them. The backend supplies keys and signatures; which keys are
// believed is decided here: a device is sealed to only when its identity
// signature is valid under its owner's identity key as this device knows
// it (first use, then pinned), and a message's sender is believed only
// when its device signature checks out against such a device.

import {
  importSigningKey,
  importVerifyingKey,
  keyFingerprint,
  newSigningKeyJwk,
  publicJwk,
  safetyNumber as deriveSafetyNumber,
  signDevice,
  signMessage,
  signComplianceKey,
  verifyComplianceKey,
  verifyDevice,
  type MessageStatement,
} from '@brindlecot/seal';
import {
  accept as acceptPin,
  observe,
  observeDevicesIn,
  parsePins,
  stateOf,
  usable,
  verify as verifyPin,
  type Pins,
  type TrustState,
} from './trust';
import type { DeviceKey, E2eeSources } from './e2ee';
import { createSignatureChecker, type VerifyingKey } from './signatures';

export interface IdentityRow {
  user_id: string;
  public_key: JsonWebKey;
  key_fingerprint: string;
  created_at: string;
  /** When the person last started over with a new key (null: never). */
  replaced_at?: string | null;
}

/** A device as the backend lists it, with what vouches for it. */
export interface SignedDevice {
  account_id: string;
  user_id: string;
  device_id: string;
  public_key: JsonWebKey;
  signing_key: JsonWebKey | null;
  identity_signature: string | null;
}

export interface IdentitySources {
  /** The identity keys of these people (those that have one). */
  readIdentityKeys(userIds: string[]): Promise<IdentityRow[]>;
  /** Publishes the user's identity key (refused when they have one). */
  publishIdentityKey(row: {
    user_id: string;
    public_key: string;
    key_fingerprint: string;
  }): Promise<void>;
  /** Replaces the user's published identity key (publishes it without one). */
  replaceIdentityKey(row: {
    user_id: string;
    public_key: string;
    key_fingerprint: string;
  }): Promise<void>;
  /** Valid (not revoked) devices of these people in the account. */
  readActiveDevices(accountId: string, userIds: string[]): Promise<SignedDevice[]>;
  /** A device of a person in any account this user can see, revoked or not (a message's signer). */
  readDevice(userId: string, deviceId: string): Promise<SignedDevice | null>;
  /** Stores the device's signing key and identity signature on its row. */
  writeDeviceSignature(
    accountId: string,
    userId: string,
    deviceId: string,
    signingKey: string,
    signature: string,
  ): Promise<void>;
  /** The account's compliance key with the owner's signature over it, or null without one. */
  readComplianceRecord?(accountId: string): Promise<ComplianceRecord | null>;
  /** Records an owner's signature over the account's compliance key. */
  writeComplianceSignature?(
    accountId: string,
    fingerprint: string,
    signature: string,
  ): Promise<void>;
  /** A vault entry's text, or null. */
  readSecret(name: string): Promise<string | null>;
  /** Writes a vault entry and saves the vault. */
  writeSecret(name: string, text: string): Promise<void>;
}

export interface ComplianceRecord {
  public_key: JsonWebKey;
  key_fingerprint: string;
  signed_by: string | null;
  identity_signature: string | null;
}

export const COMPLIANCE_KEY_UNTRUSTED =
  "The account's compliance key is not vouched for by anyone you trust (it changed without an owner's signature), so the message was not sent. Ask an owner of the account to check it.";

export const identityEntry = (userId: string) => `identity_key:${userId}`;
/** The pin of an account's compliance key, beside the people's. */
const compliancePin = (accountId: string) => `compliance:${accountId}`;
export const signingEntry = (deviceId: string) => `device_signing_key:${deviceId}`;
export const pinsEntry = (userId: string) => `identity_pins:${userId}`;

/** Whether this device holds the user's identity key, made it, or waits to be linked. */
export type OwnIdentity = 'created' | 'held' | 'unlinked';

/** How a message's sender reads: signed by a trusted device, an old unsigned message, or not believable. */
export type SenderCheck = 'signed' | 'not-signed' | 'unverified';

export const IDENTITY_CHANGED = (name: string) => `${name}'s security key changed`;

/** A person's identity key changed and the user has not accepted it: nothing is sealed to them. */
export class IdentityChangedError extends Error {
  override readonly name = 'IdentityChangedError';
  constructor(readonly userId: string) {
    super(
      "This person's security key changed. Check it and accept the new key before sending to them.",
    );
  }
}

export interface TrustedDevices {
  devices: SignedDevice[];
  /** People whose key changed (not accepted): none of their devices is in `devices`. */
  changed: string[];
}

/** A person as the user sees them in the trust view. */
export interface PersonTrust {
  userId: string;
  state: TrustState;
  /** Without an identity key yet (an older client): nothing to verify. */
  hasKey: boolean;
  /** A new signed device of theirs appeared (shown until dismissed). */
  newDevice: boolean;
}

export interface Identity {
  /** Makes sure this device holds (or has made) the user's identity key. */
  ensureOwn(userId: string): Promise<OwnIdentity>;
  /** The user's identity private JWK on this device, or null. */
  ownPrivateJwk(userId: string): Promise<JsonWebKey | null>;
  /**
   * Replaces the user's identity key with a new one held here (no device of
   * theirs is at hand to link this one). Everyone who knew the old key is
   * told it changed; devices signed by the old key are no longer trusted.
   */
  resetOwn(userId: string): Promise<void>;
  /** Keeps the identity key (a link or a recovery), checked against the published one. */
  adoptOwn(userId: string, jwk: JsonWebKey): Promise<void>;
  /** Gives the device its signing key and, when the identity key is here, its signature. Returns whether it is signed. */
  signDevice(
    accountId: string,
    userId: string,
    deviceId: string,
    sealingKey: JsonWebKey,
  ): Promise<boolean>;
  /** This device's signing key for what it sends, or null. */
  signer(deviceId: string): Promise<CryptoKey | null>;
  trustedDevices(me: string, accountId: string, userIds: string[]): Promise<TrustedDevices>;
  checkSender(
    me: string,
    sig: { device_id: string; signature: string } | null,
    statement: MessageStatement,
    createdAt: string | null,
  ): Promise<SenderCheck>;
  people(me: string, userIds: string[]): Promise<PersonTrust[]>;
  accept(me: string, userId: string): Promise<void>;
  /** The user saw that the person added a device. */
  dismissNewDevice(me: string, userId: string): Promise<void>;
  verify(me: string, userId: string): Promise<void>;
  safetyNumber(me: string, userId: string): Promise<string | null>;
  /**
   * The account's compliance key when it may be sealed to: signed by a
   * person this device trusts, or unsigned and the one first seen here.
   * Throws `COMPLIANCE_KEY_UNTRUSTED` otherwise; null without a key, and
   * undefined where the sources keep no compliance records (not checked).
   */
  trustedComplianceKey(me: string, accountId: string): Promise<JsonWebKey | null | undefined>;
  /** Signs the account's compliance key with the user's identity key (an owner, after recording it). */
  signComplianceKey(me: string, accountId: string): Promise<void>;
  /** Reads people's identity keys again (one was published or replaced). */
  refresh(): void;
  /** Called whenever a pin changes or keys are read again. */
  subscribe(listener: () => void): () => void;
  forget(): void;
}

export function createIdentity(
  sources: IdentitySources,
  verifySignature = createSignatureChecker(),
): Identity {
  let pinsByUser = new Map<string, Promise<Pins>>();
  let keys = new Map<string, Promise<IdentityRow | null>>();
  let deviceChecks = new Map<string, Promise<VerifyingKey | null>>();
  let signers = new Map<string, Promise<CryptoKey | null>>();
  const listeners = new Set<() => void>();
  const changed = () => listeners.forEach((l) => l());

  const loadPins = (me: string) => {
    let held = pinsByUser.get(me);
    if (!held) {
      held = sources.readSecret(pinsEntry(me)).then(parsePins);
      held.catch(() => pinsByUser.delete(me));
      pinsByUser.set(me, held);
    }
    return held;
  };
  const savePins = async (me: string, pins: Pins) => {
    pinsByUser.set(me, Promise.resolve(pins));
    await sources.writeSecret(pinsEntry(me), JSON.stringify(pins));
    changed();
  };

  // Keys are read once per session per person (the pins say what to believe).
  const identityKeys = async (userIds: string[]) => {
    const missing = userIds.filter((id) => !keys.has(id));
    if (missing.length) {
      const read = sources.readIdentityKeys(missing);
      for (const id of missing) {
        const one = read.then((rows) => rows.find((r) => r.user_id === id) ?? null);
        one.catch(() => keys.delete(id));
        keys.set(id, one);
      }
    }
    const rows = await Promise.all(userIds.map((id) => keys.get(id)!));
    return new Map(userIds.map((id, i) => [id, rows[i]!] as const));
  };

  /** Observes the keys of these people, saving the pins when that changed them. */
  async function trustOf(me: string, userIds: string[]) {
    const ids = [...new Set(userIds)];
    const rows = await identityKeys(ids);
    const pins = { ...(await loadPins(me)) };
    let dirty = false;
    for (const [id, row] of rows) {
      if (!row) continue;
      const next = observe(pins[id], row.key_fingerprint);
      if (next !== pins[id]) {
        pins[id] = next;
        dirty = true;
      }
    }
    if (dirty) await savePins(me, pins);
    return { rows, pins };
  }

  /** The key a person's devices must be signed by, when it is one to believe. */
  function vouchingKey(row: IdentityRow | null, pins: Pins, userId: string): JsonWebKey | null {
    if (!row) return null;
    const state = stateOf(pins[userId]);
    if (!usable(state)) return null;
    return pins[userId]?.fingerprint === row.key_fingerprint ? row.public_key : null;
  }

  const signedBy = (identityKey: JsonWebKey, d: SignedDevice) =>
    d.signing_key && d.identity_signature
      ? verifyDevice(
          identityKey,
          {
            user_id: d.user_id,
            account_id: d.account_id,
            device_id: d.device_id,
            public_key: d.public_key,
            signing_key: d.signing_key,
          },
          d.identity_signature,
        )
      : Promise.resolve(false);

  async function ownRow(userId: string) {
    return (await sources.readIdentityKeys([userId]))[0] ?? null;
  }

  const identity: Identity = {
    async ensureOwn(userId) {
      const [row, held] = await Promise.all([ownRow(userId), this.ownPrivateJwk(userId)]);
      if (row && held) {
        return (await keyFingerprint(held)) === row.key_fingerprint ? 'held' : 'unlinked';
      }
      if (row) return 'unlinked';
      const jwk = held ?? (await newSigningKeyJwk());
      // Kept before it is published: a published key nobody holds would lock the user out.
      if (!held) await sources.writeSecret(identityEntry(userId), JSON.stringify(jwk));
      const pub = publicJwk(jwk);
      await sources.publishIdentityKey({
        user_id: userId,
        public_key: JSON.stringify(pub),
        key_fingerprint: await keyFingerprint(pub),
      });
      keys.delete(userId);
      return 'created';
    },

    async ownPrivateJwk(userId) {
      const text = await sources.readSecret(identityEntry(userId));
      if (!text) return null;
      try {
        const jwk = JSON.parse(text) as JsonWebKey;
        return typeof jwk.d === 'string' ? jwk : null;
      } catch {
        return null;
      }
    },

    async resetOwn(userId) {
      const jwk = await newSigningKeyJwk();
      await sources.writeSecret(identityEntry(userId), JSON.stringify(jwk));
      const pub = publicJwk(jwk);
      await sources.replaceIdentityKey({
        user_id: userId,
        public_key: JSON.stringify(pub),
        key_fingerprint: await keyFingerprint(pub),
      });
      keys = new Map();
      deviceChecks = new Map();
      changed();
    },

    async adoptOwn(userId, jwk) {
      const row = await ownRow(userId);
      if (
        !row ||
        typeof jwk.d !== 'string' ||
        (await keyFingerprint(jwk)) !== row.key_fingerprint
      ) {
        throw new Error('This key is not your published security key.');
      }
      // Proves the private half matches the public one before keeping it.
      await importSigningKey(jwk);
      await sources.writeSecret(identityEntry(userId), JSON.stringify(jwk));
      changed();
    },

    async signDevice(accountId, userId, deviceId, sealingKey) {
      let signingText = await sources.readSecret(signingEntry(deviceId));
      if (!signingText) {
        signingText = JSON.stringify(await newSigningKeyJwk());
        await sources.writeSecret(signingEntry(deviceId), signingText);
        signers.delete(deviceId);
      }
      const signingPublic = publicJwk(JSON.parse(signingText) as JsonWebKey);
      const [identityJwk, row] = await Promise.all([this.ownPrivateJwk(userId), ownRow(userId)]);
      if (!identityJwk || !row || (await keyFingerprint(identityJwk)) !== row.key_fingerprint) {
        return false;
      }
      const mine: SignedDevice | undefined = (
        await sources.readActiveDevices(accountId, [userId])
      ).find((d) => d.device_id === deviceId);
      if (mine && (await signedBy(row.public_key, mine))) {
        const current = mine.signing_key && (await keyFingerprint(mine.signing_key));
        if (current === (await keyFingerprint(signingPublic))) return true;
      }
      const statement = {
        user_id: userId,
        account_id: accountId,
        device_id: deviceId,
        public_key: publicJwk(sealingKey),
        signing_key: signingPublic,
      };
      const signature = await signDevice(await importSigningKey(identityJwk), statement);
      await sources.writeDeviceSignature(
        accountId,
        userId,
        deviceId,
        JSON.stringify(signingPublic),
        signature,
      );
      deviceChecks = new Map();
      return true;
    },

    signer(deviceId) {
      let held = signers.get(deviceId);
      if (!held) {
        held = sources
          .readSecret(signingEntry(deviceId))
          .then((text) => (text ? importSigningKey(JSON.parse(text) as JsonWebKey) : null));
        held.catch(() => signers.delete(deviceId));
        signers.set(deviceId, held);
      }
      return held;
    },

    async trustedDevices(me, accountId, userIds) {
      const ids = [...new Set(userIds)];
      const [{ rows, pins }, devices] = await Promise.all([
        trustOf(me, ids),
        sources.readActiveDevices(accountId, ids),
      ]);
      const trusted: SignedDevice[] = [];
      for (const d of devices) {
        const key = vouchingKey(rows.get(d.user_id) ?? null, pins, d.user_id);
        if (key && (await signedBy(key, d))) trusted.push(d);
      }
      // Others' devices as this device has seen them: a new one is noticed.
      const next = { ...pins };
      let dirty = false;
      for (const id of ids) {
        const pin = next[id];
        if (id === me || !pin || !usable(stateOf(pin))) continue;
        const seen = observeDevicesIn(
          accountId,
          pin,
          // By account: the same person's devices in another account are listed there.
          trusted.filter((d) => d.user_id === id).map((d) => `${accountId}/${d.device_id}`),
        );
        if (seen !== pin) {
          next[id] = seen;
          dirty = true;
        }
      }
      if (dirty) await savePins(me, next);
      return {
        devices: trusted,
        changed: ids.filter((id) => !usable(stateOf(pins[id]))),
      };
    },

    async checkSender(me, sig, statement, createdAt) {
      const { rows, pins } = await trustOf(me, [statement.sender_id]);
      const row = rows.get(statement.sender_id) ?? null;
      if (!sig) {
        // Unsigned: quietly old when written before the sender had a key.
        const since = row ? Date.parse(row.created_at) : NaN;
        const at = createdAt ? Date.parse(createdAt) : NaN;
        return row && !(at < since) ? 'unverified' : 'not-signed';
      }
      // Signed before the person started over: the key it was signed under is gone, so it
      // cannot be checked either way (said quietly, like an unsigned old message).
      const before = (at: string | null | undefined) =>
        !!at && !!createdAt && Date.parse(createdAt) < Date.parse(at);
      const unverified = before(row?.replaced_at) ? 'not-signed' : 'unverified';
      const key = vouchingKey(row, pins, statement.sender_id);
      if (!key) return unverified;
      const cacheKey = `${statement.sender_id}/${sig.device_id}/${row!.key_fingerprint}`;
      let verifying = deviceChecks.get(cacheKey);
      if (!verifying) {
        verifying = (async () => {
          const device = await sources.readDevice(statement.sender_id, sig.device_id);
          if (!device?.signing_key || !(await signedBy(key, device))) return null;
          return { key: await importVerifyingKey(device.signing_key), jwk: device.signing_key };
        })();
        verifying.catch(() => deviceChecks.delete(cacheKey));
        deviceChecks.set(cacheKey, verifying);
      }
      const deviceKey = await verifying;
      if (!deviceKey) return unverified;
      return (await verifySignature(deviceKey, statement, sig.signature)) ? 'signed' : unverified;
    },

    async people(me, userIds) {
      const { rows, pins } = await trustOf(me, userIds);
      return [...rows].map(([userId, row]) => ({
        userId,
        state: stateOf(pins[userId]),
        hasKey: !!row,
        newDevice: pins[userId]?.newDevice === true,
      }));
    },

    async accept(me, userId) {
      const pins = { ...(await loadPins(me)) };
      const pin = pins[userId];
      if (!pin) return;
      pins[userId] = acceptPin(pin);
      deviceChecks = new Map();
      await savePins(me, pins);
    },

    async dismissNewDevice(me, userId) {
      const pins = { ...(await loadPins(me)) };
      const pin = pins[userId];
      if (!pin?.newDevice) return;
      pins[userId] = { ...pin, newDevice: false };
      await savePins(me, pins);
    },

    async verify(me, userId) {
      const { rows, pins } = await trustOf(me, [userId]);
      const row = rows.get(userId);
      const pin = pins[userId];
      if (!row || !pin) throw new Error('This person has no security key to verify yet.');
      const next = verifyPin(pin, row.key_fingerprint);
      if (next === pin && !pin.verified) throw new Error('Accept the new security key first.');
      await savePins(me, { ...pins, [userId]: next });
    },

    async safetyNumber(me, userId) {
      const rows = await identityKeys([me, userId]);
      const mine = rows.get(me);
      const theirs = rows.get(userId);
      if (!mine || !theirs) return null;
      return deriveSafetyNumber(
        { userId: me, identity: mine.public_key },
        { userId, identity: theirs.public_key },
      );
    },

    async trustedComplianceKey(me, accountId) {
      if (!sources.readComplianceRecord) return undefined;
      const record = await sources.readComplianceRecord(accountId);
      if (!record) return null;
      const pinName = compliancePin(accountId);
      const pins = await loadPins(me);
      const pinned = pins[pinName]?.fingerprint;
      let trusted: boolean;
      if (record.signed_by && record.identity_signature) {
        // A signature that does not check out is never trusted, pinned or not.
        const { rows, pins: people } = await trustOf(me, [record.signed_by]);
        const key = vouchingKey(rows.get(record.signed_by) ?? null, people, record.signed_by);
        trusted =
          !!key &&
          (await verifyComplianceKey(key, accountId, record.public_key, record.identity_signature));
      } else {
        // Unsigned (recorded before signatures): only the key first seen here.
        trusted = !pinned || pinned === record.key_fingerprint;
      }
      if (!trusted) throw new Error(COMPLIANCE_KEY_UNTRUSTED);
      if (pinned !== record.key_fingerprint) {
        await savePins(me, {
          ...(await loadPins(me)),
          [pinName]: { fingerprint: record.key_fingerprint, verified: false },
        });
      }
      return record.public_key;
    },

    async signComplianceKey(me, accountId) {
      const [record, jwk] = await Promise.all([
        sources.readComplianceRecord?.(accountId),
        this.ownPrivateJwk(me),
      ]);
      if (!record || !jwk || !sources.writeComplianceSignature) return;
      const signature = await signComplianceKey(
        await importSigningKey(jwk),
        accountId,
        record.public_key,
      );
      await sources.writeComplianceSignature(accountId, record.key_fingerprint, signature);
    },

    refresh() {
      keys = new Map();
      deviceChecks = new Map();
      changed();
    },

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    forget() {
      pinsByUser = new Map();
      keys = new Map();
      deviceChecks = new Map();
      signers = new Map();
    },
  };
  return identity;
}

/**
 * Key sources with identities checked: `readDeviceKeys` yields only devices
 * signed by their owner's trusted identity key, what this device sends is
 * signed with its device key, and senders are checked. `me` is the
 * signed-in user (whose pins decide).
 */
export function withIdentityChecks<S extends E2eeSources>(
  base: S,
  identity: Identity,
  me: () => string | Promise<string>,
): S {
  return {
    ...base,
    async readDeviceKeys(accountId: string, userIds: string[]): Promise<DeviceKey[]> {
      const { devices } = await identity.trustedDevices(await me(), accountId, userIds);
      return devices.map((d) => ({
        device_id: d.device_id,
        public_key: d.public_key,
        user_id: d.user_id,
      }));
    },
    async sign(accountId: string, statement: MessageStatement) {
      const deviceId = await base.readDeviceId(accountId);
      const key = deviceId ? await identity.signer(deviceId) : null;
      if (!deviceId || !key) return null;
      return { device_id: deviceId, signature: await signMessage(key, statement) };
    },
    async readComplianceKey(accountId: string) {
      const checked = await identity.trustedComplianceKey(await me(), accountId);
      return checked === undefined ? base.readComplianceKey(accountId) : checked;
    },
    async identityChanged(userId: string) {
      const [person] = await identity.people(await me(), [userId]);
      return person?.state === 'changed' || person?.state === 'verified-changed';
    },
    async identitiesChanged(userIds: string[]) {
      const people = await identity.people(await me(), userIds);
      return people
        .filter((p) => p.state === 'changed' || p.state === 'verified-changed')
        .map((p) => p.userId);
    },
    async checkSender(
      sig: { device_id: string; signature: string } | null,
      statement: MessageStatement,
      createdAt: string | null,
    ) {
      return identity.checkSender(await me(), sig, statement, createdAt);
    },
  };
}
