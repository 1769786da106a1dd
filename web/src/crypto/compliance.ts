// The account's compliance key (mode 3): an owner provisions or rotates it
// from the desktop app. The public half goes to the backend; the private
// half is handed to the owner only as a file encrypted with a passphrase
// of theirs (PBKDF2-SHA-256 → AES-GCM-256), and never sent anywhere.

import { backend } from '../backend/client';
import {
  base64ToBytes,
  bytesToBase64,
  keyFingerprint,
  publicJwk,
  newPrivateKeyJwk,
} from '@brindlecot/seal';

export const KEY_FILE_FORMAT = 'brindlecot-compliance-key';
export const PBKDF2_ITERATIONS = 600_000;
export const MIN_PASSPHRASE = 12;

export interface ComplianceKeyFile {
  format: typeof KEY_FILE_FORMAT;
  version: 1;
  account_id: string;
  fingerprint: string;
  created_at: string;
  kdf: { name: 'PBKDF2'; hash: 'SHA-256'; iterations: number; salt: string };
  iv: string;
  ciphertext: string;
}

const encoder = new TextEncoder();

async function passphraseKey(
  passphrase: string,
  salt: Uint8Array<ArrayBuffer>,
  iterations: number,
) {
  const material = await crypto.subtle.importKey(
    'raw',
    encoder.encode(passphrase),
    'PBKDF2',
    false,
    ['deriveKey'],
  );
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

/** Seals a private JWK into the key file. */
export async function writeKeyFile(
  privateJwk: JsonWebKey,
  accountId: string,
  passphrase: string,
  iterations = PBKDF2_ITERATIONS,
): Promise<ComplianceKeyFile> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await passphraseKey(passphrase, salt, iterations);
  const ciphertext = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    key,
    encoder.encode(JSON.stringify(privateJwk)),
  );
  return {
    format: KEY_FILE_FORMAT,
    version: 1,
    account_id: accountId,
    fingerprint: await keyFingerprint(privateJwk),
    created_at: new Date().toISOString(),
    kdf: { name: 'PBKDF2', hash: 'SHA-256', iterations, salt: bytesToBase64(salt) },
    iv: bytesToBase64(iv),
    ciphertext: bytesToBase64(new Uint8Array(ciphertext)),
  };
}

/** The private JWK of a key file; a wrong passphrase fails with "OperationError". */
export async function readKeyFile(
  file: ComplianceKeyFile,
  passphrase: string,
): Promise<JsonWebKey> {
  if (file.format !== KEY_FILE_FORMAT || file.version !== 1 || file.kdf?.name !== 'PBKDF2') {
    throw new Error('This is not a compliance key file');
  }
  const key = await passphraseKey(passphrase, base64ToBytes(file.kdf.salt), file.kdf.iterations);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(file.iv) },
    key,
    base64ToBytes(file.ciphertext),
  );
  return JSON.parse(new TextDecoder().decode(plain)) as JsonWebKey;
}

export interface ProvisionedComplianceKey {
  fingerprint: string;
  /** The encrypted private key for the owner to keep; it exists nowhere else. */
  file: ComplianceKeyFile;
}

/**
 * Creates a new compliance key pair for the account (a rotation when one
 * exists), records the public key and its fingerprint, and returns the
 * private key as a passphrase-protected file.
 */
export async function provisionComplianceKey(
  accountId: string,
  passphrase: string,
  attribution: Record<string, unknown> = {},
  setKey: (publicKey: string, fingerprint: string) => Promise<void> = async (
    publicKey,
    fingerprint,
  ) => {
    const { error } = await backend().rpc('desktop_set_compliance_key', {
      p_account_id: accountId,
      p_public_key: publicKey,
      p_key_fingerprint: fingerprint,
      p_attribution: attribution,
    });
    if (error) throw new Error(error.message);
  },
): Promise<ProvisionedComplianceKey> {
  if (passphrase.length < MIN_PASSPHRASE) {
    throw new Error(`The passphrase must have at least ${MIN_PASSPHRASE} characters`);
  }
  const privateJwk = await newPrivateKeyJwk();
  // The file first: a key recorded without its private half would lock
  // every mode-3 message away from the compliance officer.
  const file = await writeKeyFile(privateJwk, accountId, passphrase);
  await setKey(JSON.stringify(publicJwk(privateJwk)), file.fingerprint);
  return { fingerprint: file.fingerprint, file };
}
