// The recovery file of a person's identity key: with none of their devices
// at hand, it restores the key on a new one. Sealed like the compliance key
// file, under a passphrase of theirs; it never leaves the desktop otherwise.

import { keyFingerprint } from '@brindlecot/seal';
import {
  MIN_PASSPHRASE,
  openWithPassphrase,
  PBKDF2_ITERATIONS,
  sealWithPassphrase,
  type PassphraseSealed,
} from './compliance';

export const RECOVERY_FILE_FORMAT = 'brindlecot-recovery-key';

export interface RecoveryFile extends PassphraseSealed {
  format: typeof RECOVERY_FILE_FORMAT;
  version: 1;
  user_id: string;
  fingerprint: string;
  created_at: string;
}

const NOT_A_RECOVERY_FILE = 'This is not a recovery file of a security key';

export async function writeRecoveryFile(
  identityJwk: JsonWebKey,
  userId: string,
  passphrase: string,
  iterations = PBKDF2_ITERATIONS,
): Promise<RecoveryFile> {
  if (passphrase.length < MIN_PASSPHRASE) {
    throw new Error(`The passphrase must have at least ${MIN_PASSPHRASE} characters`);
  }
  return {
    format: RECOVERY_FILE_FORMAT,
    version: 1,
    user_id: userId,
    fingerprint: await keyFingerprint(identityJwk),
    created_at: new Date().toISOString(),
    ...(await sealWithPassphrase(identityJwk, passphrase, iterations)),
  };
}

export function parseRecoveryFile(text: string): RecoveryFile {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(NOT_A_RECOVERY_FILE);
  }
  const f = value as Partial<RecoveryFile> | null;
  if (
    !f ||
    f.format !== RECOVERY_FILE_FORMAT ||
    f.version !== 1 ||
    typeof f.user_id !== 'string' ||
    typeof f.ciphertext !== 'string' ||
    typeof f.iv !== 'string' ||
    f.kdf?.name !== 'PBKDF2' ||
    typeof f.kdf.salt !== 'string' ||
    typeof f.kdf.iterations !== 'number'
  ) {
    throw new Error(NOT_A_RECOVERY_FILE);
  }
  return f as RecoveryFile;
}

/** The identity key in a recovery file of `userId`'s; a wrong passphrase says so. */
export async function readRecoveryFile(
  file: RecoveryFile,
  userId: string,
  passphrase: string,
): Promise<JsonWebKey> {
  if (file.user_id !== userId) throw new Error('This recovery file is another person’s');
  try {
    return await openWithPassphrase(file, passphrase);
  } catch (e) {
    if (e instanceof Error && e.name === 'OperationError') {
      throw new Error('The passphrase does not open this recovery file', { cause: e });
    }
    throw e;
  }
}

/** The name a recovery file is saved under. */
export function recoveryFileName(file: Pick<RecoveryFile, 'created_at'>): string {
  return `security-key-recovery-${file.created_at.slice(0, 10)}.json`;
}
