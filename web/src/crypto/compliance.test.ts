// @vitest-environment node

import { describe, expect, it } from 'vitest';

import { createE2ee, COMPLIANCE_MEMBER } from './e2ee';
import { provisionComplianceKey, readKeyFile, writeKeyFile } from './compliance';
import { importPrivateKey, unsealText, type SealedBox } from '@brindlecot/seal';

describe('compliance key', () => {
  it('records only the public key; the file opens with the passphrase and reads mode-3 messages', async () => {
    const recorded: { publicKey: string; fingerprint: string }[] = [];
    const { fingerprint, file } = await provisionComplianceKey(
      'acc',
      'correct horse battery',
      {},
      async (publicKey, fp) => void recorded.push({ publicKey, fingerprint: fp }),
    );
    expect(recorded).toHaveLength(1);
    const pub = JSON.parse(recorded[0]!.publicKey) as JsonWebKey;
    expect(pub).not.toHaveProperty('d');
    expect(recorded[0]!.fingerprint).toBe(fingerprint);

    // A sender in mode 3 seals to the recorded key; the file's key opens it.
    const sender = createE2ee({
      readMode: async () => 'compliance_e2ee',
      readDeviceId: async () => 'd',
      readPrivateKeyJwk: async () => null,
      readWrappedKey: async () => null,
      readDeviceKeys: async () => [
        { device_id: 'd', user_id: 'u', public_key: pub },
        { device_id: 'e', user_id: 'v', public_key: pub },
      ],
      readComplianceKey: async () => pub,
      hasEncryptedHistory: async () => false,
    });
    const content = await sender.encryptForDirectMessage('audit me', 'acc', 'u', 'v');
    const privateJwk = await readKeyFile(file, 'correct horse battery');
    expect(JSON.stringify(file)).not.toContain(privateJwk.d!);
    expect(
      await unsealText(content[COMPLIANCE_MEMBER] as SealedBox, await importPrivateKey(privateJwk)),
    ).toBe('audit me');
  });

  it('refuses a short passphrase before anything is recorded, and a wrong one when opening', async () => {
    let recorded = 0;
    await expect(
      provisionComplianceKey('acc', 'short', {}, async () => void recorded++),
    ).rejects.toThrow('at least 12 characters');
    expect(recorded).toBe(0);
    const pair = (await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, [
      'deriveBits',
    ])) as CryptoKeyPair;
    const jwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
    const file = await writeKeyFile(jwk, 'acc', 'right passphrase', 1000);
    expect(await readKeyFile(file, 'right passphrase')).toEqual(jwk);
    await expect(readKeyFile(file, 'wrong passphrase')).rejects.toMatchObject({
      name: 'OperationError',
    });
  });

  it('does not hand out a file when the key could not be recorded', async () => {
    await expect(
      provisionComplianceKey('acc', 'correct horse battery', {}, async () => {
        throw new Error('insufficient privilege for this account');
      }),
    ).rejects.toThrow('insufficient privilege');
  });
});
