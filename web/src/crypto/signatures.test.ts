// Signature checks that go to the native core in batches: what is asked for
// together goes in one call, the answers land on the right messages, and a
// batch the core cannot answer is checked in the page with the same verdicts.

import { describe, expect, it } from 'vitest';

import {
  importSigningKey,
  importVerifyingKey,
  newSigningKeyJwk,
  publicJwk,
  signMessage,
  type MessageStatement,
} from '@brindlecot/seal';
import type { SignatureCheck } from '../bridge/desktop';
import { createSignatureChecker } from './signatures';

const statement = (n: number): MessageStatement => ({
  place: 'chat-1',
  message_id: `m-${n}`,
  sender_id: 'bea',
  key_version: 0,
  body: `ciphertext ${n}`,
});

async function signer() {
  const jwk = await newSigningKeyJwk();
  const key = await importSigningKey(jwk);
  const pub = publicJwk(jwk);
  return {
    sign: (m: MessageStatement) => signMessage(key, m),
    verifying: { key: await importVerifyingKey(pub), jwk: pub },
  };
}

describe('signature checks', () => {
  it('sends what is asked for together in one call and gives each message its own answer', async () => {
    const bea = await signer();
    const calls: SignatureCheck[][] = [];
    const verify = createSignatureChecker(async (items) => {
      calls.push(items);
      return items.map((_, i) => i % 2 === 0);
    });
    const sigs = await Promise.all([0, 1, 2, 3].map((n) => bea.sign(statement(n))));
    const verdicts = await Promise.all(sigs.map((s, n) => verify(bea.verifying, statement(n), s)));
    expect(verdicts).toEqual([true, false, true, false]);
    expect(calls).toHaveLength(1);
    expect(calls[0]![1]).toEqual({
      key: { x: bea.verifying.jwk.x, y: bea.verifying.jwk.y },
      message: expect.any(String),
      signature: sigs[1],
    });
    expect(atob(calls[0]![1]!.message)).toBe(
      JSON.stringify(['brindlecot-message', '1', 'chat-1', 'm-1', 'bea', '0', 'ciphertext 1']),
    );
  });

  it.each([
    ['the core is not there', async () => Promise.reject(new Error('Command not found'))],
    ['the core answers for fewer messages', async () => [true]],
  ])('checks in the page when %s', async (_what, native) => {
    const bea = await signer();
    const mallory = await signer();
    const verify = createSignatureChecker(native);
    const good = await bea.sign(statement(1));
    const verdicts = await Promise.all([
      verify(bea.verifying, statement(1), good),
      verify(bea.verifying, statement(2), good),
      verify(mallory.verifying, statement(1), good),
      verify(bea.verifying, statement(1), 'not base64!'),
    ]);
    expect(verdicts).toEqual([true, false, false, false]);
  });

  it('refuses a key without its point before asking anyone', async () => {
    let asked = false;
    const verify = createSignatureChecker(async (items) => {
      asked = true;
      return items.map(() => true);
    });
    const bea = await signer();
    const broken = { key: bea.verifying.key, jwk: { kty: 'EC', crv: 'P-256' } };
    expect(await verify(broken, statement(1), await bea.sign(statement(1)))).toBe(false);
    expect(asked).toBe(false);
  });
});
