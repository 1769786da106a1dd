// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { keyFingerprint, newSigningKeyJwk } from '@brindlecot/seal';
import { parseRecoveryFile, readRecoveryFile, writeRecoveryFile } from './recovery';

const PASS = 'a long enough passphrase';

describe('recovery files', () => {
  it('restore the identity key with the passphrase, and only for its person', async () => {
    const jwk = await newSigningKeyJwk();
    const file = parseRecoveryFile(JSON.stringify(await writeRecoveryFile(jwk, 'bea', PASS, 1000)));
    expect(file.fingerprint).toBe(await keyFingerprint(jwk));
    expect(JSON.stringify(file)).not.toContain(jwk.d!);
    expect(await readRecoveryFile(file, 'bea', PASS)).toEqual(jwk);
    await expect(readRecoveryFile(file, 'bea', 'another passphrase')).rejects.toThrow(
      'The passphrase does not open this recovery file',
    );
    await expect(readRecoveryFile(file, 'mia', PASS)).rejects.toThrow('another person’s');
  });

  it('needs a passphrase of twelve characters or more', async () => {
    await expect(writeRecoveryFile(await newSigningKeyJwk(), 'bea', 'short')).rejects.toThrow(
      /at least 12/,
    );
  });

  it.each([
    ['not JSON', 'hello'],
    ['a compliance key file', JSON.stringify({ format: 'brindlecot-compliance-key', version: 1 })],
    [
      'a file without its sealed key',
      JSON.stringify({ format: 'brindlecot-recovery-key', version: 1, user_id: 'bea' }),
    ],
  ])('refuses %s', (_, text) => {
    expect(() => parseRecoveryFile(text)).toThrow('This is not a recovery file of a security key');
  });
});
