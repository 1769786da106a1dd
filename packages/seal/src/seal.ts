// Sealed boxes: bytes encrypted to a P-256 public key with an ephemeral
// key pair (ECDH), HKDF-SHA-256 and AES-GCM-256, all on WebCrypto. The
// box is {ephemeral_pub: JWK, iv: base64, ciphertext: base64}; the AES
// key is derived with salt = the raw ephemeral public key and info = the
// scheme's label, so every client that seals or unseals must use the same.

import { base64ToBytes, bytesToBase64 } from './base64';

/** Names the scheme and its version; 18 ASCII characters. */
export const SEAL_LABEL = 'brindlecot-seal-v1';

export interface SealedBox {
  ephemeral_pub: JsonWebKey;
  iv: string;
  ciphertext: string;
}

const EC = { name: 'ECDH', namedCurve: 'P-256' } as const;
const encoder = new TextEncoder();

async function boxKey(
  shared: ArrayBuffer,
  ephemeralRaw: ArrayBuffer | Uint8Array<ArrayBuffer>,
): Promise<CryptoKey> {
  const ikm = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: ephemeralRaw, info: encoder.encode(SEAL_LABEL) },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

function fromBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  return base64ToBytes(b64.padEnd(Math.ceil(b64.length / 4) * 4, '='));
}

/** The uncompressed point (0x04 ‖ x ‖ y) of a P-256 public JWK. */
export function rawPoint(jwk: JsonWebKey): Uint8Array<ArrayBuffer> {
  const x = jwk.x ? fromBase64Url(jwk.x) : null;
  const y = jwk.y ? fromBase64Url(jwk.y) : null;
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256' || x?.length !== 32 || y?.length !== 32) {
    throw new TypeError('not a P-256 public key');
  }
  const raw = new Uint8Array(65);
  raw[0] = 4;
  raw.set(x, 1);
  raw.set(y, 33);
  return raw;
}

/** A new P-256 key pair as its private JWK (which carries the public point too). */
export async function newPrivateKeyJwk(): Promise<JsonWebKey> {
  const pair = (await crypto.subtle.generateKey(EC, true, ['deriveBits'])) as CryptoKeyPair;
  return crypto.subtle.exportKey('jwk', pair.privateKey);
}

/** Imports a P-256 public key given as a JWK. */
export function importPublicKey(jwk: JsonWebKey): Promise<CryptoKey> {
  return crypto.subtle.importKey('jwk', jwk, EC, true, []);
}

/** Imports a device private key from its JWK; it can only derive bits and never leaves. */
export function importPrivateKey(jwk: JsonWebKey): Promise<CryptoKey> {
  return crypto.subtle.importKey('jwk', jwk, EC, false, ['deriveBits']);
}

export async function seal(
  bytes: Uint8Array<ArrayBuffer>,
  recipient: JsonWebKey,
): Promise<SealedBox> {
  const recipientKey = await importPublicKey(recipient);
  const ephemeral = (await crypto.subtle.generateKey(EC, true, ['deriveBits'])) as CryptoKeyPair;
  const shared = await crypto.subtle.deriveBits(
    { name: 'ECDH', public: recipientKey },
    ephemeral.privateKey,
    256,
  );
  const raw = await crypto.subtle.exportKey('raw', ephemeral.publicKey);
  const key = await boxKey(shared, raw);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ciphertext = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes);
  return {
    ephemeral_pub: await crypto.subtle.exportKey('jwk', ephemeral.publicKey),
    iv: bytesToBase64(iv),
    ciphertext: bytesToBase64(new Uint8Array(ciphertext)),
  };
}

/**
 * Opens a box with the device's private key. A box for another key, or one
 * altered on the way, fails with WebCrypto's "OperationError".
 */
export async function unseal(
  box: SealedBox,
  privateKey: CryptoKey,
): Promise<Uint8Array<ArrayBuffer>> {
  // The raw point is the HKDF salt; taking it from the JWK saves an export
  // per message, and importing it validates the point all the same.
  const raw = rawPoint(box.ephemeral_pub);
  const ephemeral = await crypto.subtle.importKey('raw', raw, EC, false, []);
  const shared = await crypto.subtle.deriveBits(
    { name: 'ECDH', public: ephemeral },
    privateKey,
    256,
  );
  const key = await boxKey(shared, raw);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(box.iv) },
    key,
    base64ToBytes(box.ciphertext),
  );
  return new Uint8Array(plain);
}

export function isSealedBox(v: unknown): v is SealedBox {
  if (!v || typeof v !== 'object') return false;
  const o = v as Record<string, unknown>;
  return (
    !!o.ephemeral_pub &&
    typeof o.ephemeral_pub === 'object' &&
    typeof o.iv === 'string' &&
    typeof o.ciphertext === 'string'
  );
}

// ---- group keys -------------------------------------------------------------

/** A new random 256-bit chat key, as the raw bytes that are sealed to each device. */
export function newGroupKeyBytes(): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(32));
}

/** The chat key from its sealed copy for this device. */
export async function unwrapGroupKey(
  wrapped: SealedBox,
  privateKey: CryptoKey,
): Promise<CryptoKey> {
  const raw = await unseal(wrapped, privateKey);
  try {
    return await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, [
      'encrypt',
      'decrypt',
    ]);
  } finally {
    raw.fill(0);
  }
}

export interface GroupCiphertext {
  iv: string;
  ciphertext: string;
}

export async function encryptText(text: string, key: CryptoKey): Promise<GroupCiphertext> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ciphertext = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    key,
    encoder.encode(text),
  );
  return { iv: bytesToBase64(iv), ciphertext: bytesToBase64(new Uint8Array(ciphertext)) };
}

export async function decryptText(content: GroupCiphertext, key: CryptoKey): Promise<string> {
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(content.iv) },
    key,
    base64ToBytes(content.ciphertext),
  );
  return new TextDecoder('utf-8', { fatal: true }).decode(plain);
}

/** Seals UTF-8 text to a public key (a member of the per-device form). */
export function sealText(text: string, recipient: JsonWebKey): Promise<SealedBox> {
  return seal(encoder.encode(text), recipient);
}

export async function unsealText(box: SealedBox, privateKey: CryptoKey): Promise<string> {
  return new TextDecoder('utf-8', { fatal: true }).decode(await unseal(box, privateKey));
}
