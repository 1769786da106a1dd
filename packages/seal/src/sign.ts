// Who wrote what: each person's identity key (ECDSA P-256) vouches for
// their devices, and each device signs what it sends with a signing key
// of its own, which its identity signature covers. Statements are JSON
// arrays of strings under a label and a version, so no two kinds of
// statement can be mistaken for each other. Also the codes people compare:
// the link code of a new device's key and the safety number of two people.

import { base64ToBytes, bytesToBase64 } from './base64';
import { rawPoint } from './seal';

const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' } as const;
const SIGN = { name: 'ECDSA', hash: 'SHA-256' } as const;
const encoder = new TextEncoder();

export const DEVICE_STATEMENT = 'brindlecot-device';
export const MESSAGE_STATEMENT = 'brindlecot-message';
export const COMPLIANCE_STATEMENT = 'brindlecot-compliance';

/** A new ECDSA P-256 key pair as its private JWK (which carries the public point too). */
export async function newSigningKeyJwk(): Promise<JsonWebKey> {
  const pair = (await crypto.subtle.generateKey(ECDSA, true, ['sign', 'verify'])) as CryptoKeyPair;
  const jwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
  // Only what the key is: the usages and the extractable flag are the importer's.
  return { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y, d: jwk.d };
}

/** A signing key from its private JWK; it signs and never leaves. */
export function importSigningKey(jwk: JsonWebKey): Promise<CryptoKey> {
  return crypto.subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y, d: jwk.d }, ECDSA, false, [
    'sign',
  ]);
}

/** A verifying key from a public JWK; throws on anything but a valid P-256 point. */
export function importVerifyingKey(jwk: JsonWebKey): Promise<CryptoKey> {
  rawPoint(jwk);
  return crypto.subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y }, ECDSA, false, [
    'verify',
  ]);
}

async function signBytes(key: CryptoKey, bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  return bytesToBase64(new Uint8Array(await crypto.subtle.sign(SIGN, key, bytes)));
}

async function verifyBytes(
  key: CryptoKey,
  signature: string,
  bytes: Uint8Array<ArrayBuffer>,
): Promise<boolean> {
  let sig: Uint8Array<ArrayBuffer>;
  try {
    sig = base64ToBytes(signature);
  } catch {
    return false;
  }
  if (sig.length !== 64) return false;
  return crypto.subtle.verify(SIGN, key, sig, bytes);
}

const point = (jwk: JsonWebKey) => {
  rawPoint(jwk);
  return `${jwk.x}.${jwk.y}`;
};

/** What a device's identity signature covers. */
export interface DeviceStatement {
  user_id: string;
  account_id: string;
  device_id: string;
  /** The device's sealing (ECDH) public key. */
  public_key: JsonWebKey;
  /** The device's signing (ECDSA) public key. */
  signing_key: JsonWebKey;
}

export function deviceStatementBytes(d: DeviceStatement): Uint8Array<ArrayBuffer> {
  return encoder.encode(
    JSON.stringify([
      DEVICE_STATEMENT,
      '1',
      d.user_id,
      d.account_id,
      d.device_id,
      point(d.public_key),
      point(d.signing_key),
    ]),
  );
}

/** The identity key's signature over a device (base64 of the 64-byte r ‖ s). */
export function signDevice(identity: CryptoKey, d: DeviceStatement): Promise<string> {
  return signBytes(identity, deviceStatementBytes(d));
}

/** Whether `signature` is the identity key's over the device; false for any malformed part. */
export async function verifyDevice(
  identityPublic: JsonWebKey,
  d: DeviceStatement,
  signature: string,
): Promise<boolean> {
  try {
    return await verifyBytes(await importVerifyingKey(identityPublic), signature, deviceStatementBytes(d));
  } catch {
    return false;
  }
}

function complianceStatementBytes(accountId: string, publicKey: JsonWebKey) {
  return encoder.encode(JSON.stringify([COMPLIANCE_STATEMENT, '1', accountId, point(publicKey)]));
}

/** An owner's identity signature over the account's compliance public key. */
export function signComplianceKey(
  identity: CryptoKey,
  accountId: string,
  publicKey: JsonWebKey,
): Promise<string> {
  return signBytes(identity, complianceStatementBytes(accountId, publicKey));
}

export async function verifyComplianceKey(
  identityPublic: JsonWebKey,
  accountId: string,
  publicKey: JsonWebKey,
  signature: string,
): Promise<boolean> {
  try {
    return await verifyBytes(
      await importVerifyingKey(identityPublic),
      signature,
      complianceStatementBytes(accountId, publicKey),
    );
  } catch {
    return false;
  }
}

/** What a message signature covers: where, which message, by whom, under which key, and the body. */
export interface MessageStatement {
  /** The chat id, or the direct conversation's id ("<user>:<user>"). */
  place: string;
  /** The message's own id, made by the sender. */
  message_id: string;
  sender_id: string;
  /** The chat key's version (0 for direct messages, sealed to each device). */
  key_version: number;
  /** The stored ciphertext: a chat's base64, or the canonical text of the sealed copies. */
  body: string;
}

export function messageStatementBytes(m: MessageStatement): Uint8Array<ArrayBuffer> {
  return encoder.encode(
    JSON.stringify([
      MESSAGE_STATEMENT,
      '1',
      m.place,
      m.message_id,
      m.sender_id,
      String(m.key_version),
      m.body,
    ]),
  );
}

export function signMessage(deviceKey: CryptoKey, m: MessageStatement): Promise<string> {
  return signBytes(deviceKey, messageStatementBytes(m));
}

/** Whether `signature` is the device signing key's over the message; false for any malformed part. */
export async function verifyMessage(
  deviceKey: CryptoKey,
  m: MessageStatement,
  signature: string,
): Promise<boolean> {
  try {
    return await verifyBytes(deviceKey, signature, messageStatementBytes(m));
  } catch {
    return false;
  }
}

// Crockford's base32: no I, L, O or U, so a code read aloud or typed is unambiguous.
const BASE32 = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

function base32(bytes: Uint8Array, chars: number): string {
  let out = '';
  let bits = 0;
  let value = 0;
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5 && out.length < chars) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
    value &= (1 << bits) - 1;
  }
  return out;
}

/**
 * The code a new device shows for its public key: 20 base32 characters
 * (100 bits of its SHA-256) in groups of four. Finding a second key with
 * the same code takes about 2^100 tries.
 */
export async function linkCode(publicKey: JsonWebKey): Promise<string> {
  const digest = new Uint8Array(
    await crypto.subtle.digest('SHA-256', encoder.encode(`brindlecot-link/1:${point(publicKey)}`)),
  );
  return base32(digest, 20).match(/.{4}/g)!.join('-');
}

/** A typed code in the shown form: case, spaces and dashes do not matter; O is 0, I and L are 1. */
export function normaliseLinkCode(typed: string): string {
  const chars = typed
    .toUpperCase()
    .replace(/[\s-]/g, '')
    .replace(/O/g, '0')
    .replace(/[IL]/g, '1');
  return (chars.match(/.{1,4}/g) ?? []).join('-');
}

async function partyDigits(userId: string, identity: JsonWebKey): Promise<string> {
  const digest = new Uint8Array(
    await crypto.subtle.digest(
      'SHA-256',
      encoder.encode(`brindlecot-safety/1:${userId}:${point(identity)}`),
    ),
  );
  let digits = '';
  // Six 5-byte chunks, each to five digits.
  for (let i = 0; i < 30; i += 5) {
    let n = 0;
    for (let j = 0; j < 5; j++) n = n * 256 + digest[i + j]!;
    digits += String(n % 100000).padStart(5, '0');
  }
  return digits;
}

/**
 * The safety number of two people: 60 digits in groups of five, the same
 * on both sides (each person's half is derived from their id and identity
 * key; the halves go in the order of the ids).
 */
export async function safetyNumber(
  a: { userId: string; identity: JsonWebKey },
  b: { userId: string; identity: JsonWebKey },
): Promise<string> {
  const [first, second] = a.userId < b.userId ? [a, b] : [b, a];
  const digits =
    (await partyDigits(first.userId, first.identity)) +
    (await partyDigits(second.userId, second.identity));
  return digits.match(/.{5}/g)!.join(' ');
}
