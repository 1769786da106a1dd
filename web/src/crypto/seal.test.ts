// @vitest-environment node
// Sealed boxes and group ciphertexts, checked against Node's own crypto
// module (OpenSSL, not WebCrypto), so the wire form is pinned down.

import { createCipheriv, createDecipheriv, createECDH, hkdfSync, randomBytes } from 'node:crypto';

import { describe, expect, it } from 'vitest';

import {
  base64ToBytes,
  bytesToBase64,
  decryptText,
  encryptText,
  importPrivateKey,
  SEAL_LABEL,
  seal,
  unseal,
  unsealText,
  unwrapGroupKey,
  type SealedBox,
} from '@brindlecot/seal';

async function devicePair() {
  const pair = (await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, [
    'deriveBits',
  ])) as CryptoKeyPair;
  const publicJwk = await crypto.subtle.exportKey('jwk', pair.publicKey);
  const privateJwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
  return { publicJwk, privateJwk, privateKey: await importPrivateKey(privateJwk) };
}

const b64url = (s: string) => Buffer.from(s, 'base64url');
const rawPublic = (jwk: JsonWebKey) =>
  Buffer.concat([Buffer.from([4]), b64url(jwk.x!), b64url(jwk.y!)]);

/** Opens a box with OpenSSL through node:crypto. */
function opensslUnseal(box: SealedBox, privateJwk: JsonWebKey): Buffer {
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(b64url(privateJwk.d!));
  const ephemeralRaw = rawPublic(box.ephemeral_pub);
  const shared = ecdh.computeSecret(ephemeralRaw);
  const key = Buffer.from(hkdfSync('sha256', shared, ephemeralRaw, Buffer.from(SEAL_LABEL), 32));
  const data = Buffer.from(box.ciphertext, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(box.iv, 'base64'));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

/** Seals with OpenSSL through node:crypto. */
function opensslSeal(bytes: Buffer, recipient: JsonWebKey): SealedBox {
  const ephemeral = createECDH('prime256v1');
  const ephemeralRaw = ephemeral.generateKeys();
  const shared = ephemeral.computeSecret(rawPublic(recipient));
  const key = Buffer.from(hkdfSync('sha256', shared, ephemeralRaw, Buffer.from(SEAL_LABEL), 32));
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  const ciphertext = Buffer.concat([cipher.update(bytes), cipher.final(), cipher.getAuthTag()]);
  return {
    ephemeral_pub: {
      kty: 'EC',
      crv: 'P-256',
      x: ephemeralRaw.subarray(1, 33).toString('base64url'),
      y: ephemeralRaw.subarray(33).toString('base64url'),
    },
    iv: iv.toString('base64'),
    ciphertext: ciphertext.toString('base64'),
  };
}

describe('sealed boxes', () => {
  it('uses an 18-character ASCII label', () => {
    expect(SEAL_LABEL).toMatch(/^[\x20-\x7e]{18}$/);
  });

  it('round-trips bytes and fails with OperationError for any other key', async () => {
    const device = await devicePair();
    const other = await devicePair();
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    const box = await seal(bytes, device.publicJwk);
    expect(Object.keys(box).sort()).toEqual(['ciphertext', 'ephemeral_pub', 'iv']);
    expect(box.ephemeral_pub).toMatchObject({ kty: 'EC', crv: 'P-256' });
    expect(base64ToBytes(box.iv)).toHaveLength(12);
    expect(base64ToBytes(box.ciphertext)).toHaveLength(32 + 16);
    expect(await unseal(box, device.privateKey)).toEqual(bytes);
    await expect(unseal(box, other.privateKey)).rejects.toMatchObject({ name: 'OperationError' });
  });

  it('opens with OpenSSL, and opens what OpenSSL sealed', async () => {
    const device = await devicePair();
    const text = 'Quarterly figures · Zoë 🔒';
    const box = await seal(new TextEncoder().encode(text), device.publicJwk);
    expect(opensslUnseal(box, device.privateJwk).toString('utf8')).toBe(text);
    const foreign = opensslSeal(Buffer.from(text, 'utf8'), device.publicJwk);
    expect(await unsealText(foreign, device.privateKey)).toBe(text);
  });

  it('refuses a box whose ciphertext was altered', async () => {
    const device = await devicePair();
    const box = await seal(new TextEncoder().encode('x'), device.publicJwk);
    const bytes = base64ToBytes(box.ciphertext);
    bytes[0]! ^= 1;
    await expect(
      unseal({ ...box, ciphertext: bytesToBase64(bytes) }, device.privateKey),
    ).rejects.toMatchObject({ name: 'OperationError' });
  });
});

describe('group keys', () => {
  it('encrypts with a key unwrapped from its sealed copy; OpenSSL reads the result', async () => {
    const device = await devicePair();
    const raw = crypto.getRandomValues(new Uint8Array(32));
    const key = await unwrapGroupKey(await seal(raw.slice(), device.publicJwk), device.privateKey);
    const content = await encryptText('Launch moved to Thursday', key);
    expect(await decryptText(content, key)).toBe('Launch moved to Thursday');

    const data = Buffer.from(content.ciphertext, 'base64');
    const decipher = createDecipheriv('aes-256-gcm', raw, Buffer.from(content.iv, 'base64'));
    decipher.setAuthTag(data.subarray(data.length - 16));
    const plain = Buffer.concat([decipher.update(data.subarray(0, -16)), decipher.final()]);
    expect(plain.toString('utf8')).toBe('Launch moved to Thursday');

    const altered = base64ToBytes(content.ciphertext);
    altered[altered.length - 1]! ^= 0x80;
    await expect(
      decryptText({ ...content, ciphertext: bytesToBase64(altered) }, key),
    ).rejects.toMatchObject({ name: 'OperationError' });
  });
});

describe('base64', () => {
  it.each([
    [[], ''],
    [[0], 'AA=='],
    [[0xfb, 0xff], '+/8='],
    [[1, 2, 3], 'AQID'],
  ])('%j is %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it('handles buffers larger than one slice', () => {
    const big = new Uint8Array(100_000).map((_, i) => (i * 7919) % 256);
    expect(base64ToBytes(bytesToBase64(big))).toEqual(big);
  });
});
