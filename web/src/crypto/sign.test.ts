// Identity and message signatures, link codes and safety numbers. The fixed
// vectors pin the formats: a signature stored by an earlier version must
// still verify, and both sides of a comparison must derive the same code.

import { describe, expect, it } from 'vitest';

import {
  importSigningKey,
  importVerifyingKey,
  linkCode,
  newSigningKeyJwk,
  normaliseLinkCode,
  publicJwk,
  safetyNumber,
  signMessage,
  verifyDevice,
  verifyMessage,
  type DeviceStatement,
} from '@brindlecot/seal';

const IDENTITY_A = {
  kty: 'EC',
  crv: 'P-256',
  x: '7ItiAJGpsvT2iJ78Z_wZ41a5heyAlKaj4XsS5Vj0CV4',
  y: 'QXdDT11vqm6uaWmLKRx7wlPSR5572CaqquqxiHP1okA',
};
const IDENTITY_B = {
  kty: 'EC',
  crv: 'P-256',
  x: '9mqheQEAUE1xdevJUc-6puUmpd0pXVcMDS4YFp1zhWE',
  y: 'YfcN1Q9CWVBb8GbI3Fij3v3edMlLW-BaqyHtLbYWIOI',
};
const DEVICE = {
  kty: 'EC',
  crv: 'P-256',
  x: 'ya19OOK7pYgO3V9ZvWap60pKzMncaS_NfCDDZ7qm2m0',
  y: 'ciuHhgGiW9OBpJ5vyLX_YZiSxYQ15s_07WgqB1QJwBc',
};
// IDENTITY_A's signature over this device (its signing key is IDENTITY_B's point).
const STATEMENT: DeviceStatement = {
  user_id: 'u-a',
  account_id: 'acc',
  device_id: 'dev-1',
  public_key: DEVICE,
  signing_key: IDENTITY_B,
};
const SIGNATURE =
  'VvAPdxc5O0STwYFymBDeyM1v7emGKI8esziOf30Z2S56bhjS28jluOCMdsxdLilQFXIEAxjmC/XHgquY6c52GA==';

describe('device signatures', () => {
  it('verifies the stored vector', async () => {
    expect(await verifyDevice(IDENTITY_A, STATEMENT, SIGNATURE)).toBe(true);
  });

  it.each([
    ['another user', { ...STATEMENT, user_id: 'u-b' }, SIGNATURE, IDENTITY_A],
    ['another account', { ...STATEMENT, account_id: 'other' }, SIGNATURE, IDENTITY_A],
    ['another device id', { ...STATEMENT, device_id: 'dev-2' }, SIGNATURE, IDENTITY_A],
    ['another sealing key', { ...STATEMENT, public_key: IDENTITY_A }, SIGNATURE, IDENTITY_A],
    ['another signing key', { ...STATEMENT, signing_key: DEVICE }, SIGNATURE, IDENTITY_A],
    ['another identity', STATEMENT, SIGNATURE, IDENTITY_B],
    ['a truncated signature', STATEMENT, SIGNATURE.slice(0, 40), IDENTITY_A],
    ['a signature that is not base64', STATEMENT, '%%%', IDENTITY_A],
    ['an identity that is not a point', STATEMENT, SIGNATURE, { ...IDENTITY_A, x: 'AAAA' }],
    [
      'a device key that is not a point',
      { ...STATEMENT, public_key: { kty: 'EC' } },
      SIGNATURE,
      IDENTITY_A,
    ],
  ])('refuses %s', async (_, statement, signature, identity) => {
    expect(await verifyDevice(identity, statement as DeviceStatement, signature)).toBe(false);
  });
});

describe('message signatures', () => {
  const message = {
    place: 'chat-1',
    message_id: 'm-1',
    sender_id: 'u-a',
    key_version: 0,
    body: 'iv.ciphertext',
  };

  it('bind the place, the message, the sender, the key version and the body', async () => {
    const jwk = await newSigningKeyJwk();
    const key = await importSigningKey(jwk);
    const verifier = await importVerifyingKey(publicJwk(jwk));
    const signature = await signMessage(key, message);
    expect(await verifyMessage(verifier, message, signature)).toBe(true);
    for (const changed of [
      { place: 'chat-2' },
      { message_id: 'm-2' },
      { sender_id: 'u-b' },
      { key_version: 1 },
      { body: 'iv.other' },
    ]) {
      expect(await verifyMessage(verifier, { ...message, ...changed }, signature)).toBe(false);
    }
  });

  it('keys made for signing never leave', async () => {
    const key = await importSigningKey(await newSigningKeyJwk());
    expect(key.extractable).toBe(false);
    expect(key.usages).toEqual(['sign']);
  });
});

describe('codes people compare', () => {
  it('link code: 20 characters in groups of four, from the key', async () => {
    expect(await linkCode(DEVICE)).toBe('27FR-792C-J6WA-PNWB-VEDQ');
    expect(await linkCode(IDENTITY_A)).not.toBe('27FR-792C-J6WA-PNWB-VEDQ');
  });

  it.each([
    ['27fr792cj6wapnwbvedq', '27FR-792C-J6WA-PNWB-VEDQ'],
    [' 27FR 792C-J6WA pnwb-VEDQ ', '27FR-792C-J6WA-PNWB-VEDQ'],
    ['0OIL', '0011'],
  ])('a typed code %j reads as %j', (typed, shown) => {
    expect(normaliseLinkCode(typed)).toBe(shown);
  });

  it('safety number: 60 digits in groups of five, the same from either side', async () => {
    const a = { userId: 'u-a', identity: IDENTITY_A };
    const b = { userId: 'u-b', identity: IDENTITY_B };
    const expected = '67493 30972 49994 90768 82512 91355 59784 56066 44776 63112 24503 83482';
    expect(await safetyNumber(a, b)).toBe(expected);
    expect(await safetyNumber(b, a)).toBe(expected);
    expect(await safetyNumber(a, { ...b, identity: DEVICE })).not.toBe(expected);
  });
});
