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

/** A private JWK sealed under a passphrase (PBKDF2-SHA-256 → AES-GCM-256): the parts of a key file. */
export interface PassphraseSealed {
  kdf: { name: 'PBKDF2'; hash: 'SHA-256'; iterations: number; salt: string };
  iv: string;
  ciphertext: string;
}

export async function sealWithPassphrase(
  privateJwk: JsonWebKey,
  passphrase: string,
  iterations = PBKDF2_ITERATIONS,
): Promise<PassphraseSealed> {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const key = await passphraseKey(passphrase, salt, iterations);
  const ciphertext = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    key,
    encoder.encode(JSON.stringify(privateJwk)),
  );
  return {
    kdf: { name: 'PBKDF2', hash: 'SHA-256', iterations, salt: bytesToBase64(salt) },
    iv: bytesToBase64(iv),
    ciphertext: bytesToBase64(new Uint8Array(ciphertext)),
  };
}

/** The JWK sealed under the passphrase; a wrong passphrase fails with "OperationError". */
export async function openWithPassphrase(
  sealed: PassphraseSealed,
  passphrase: string,
): Promise<JsonWebKey> {
  const key = await passphraseKey(
    passphrase,
    base64ToBytes(sealed.kdf.salt),
    sealed.kdf.iterations,
  );
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(sealed.iv) },
    key,
    base64ToBytes(sealed.ciphertext),
  );
  return JSON.parse(new TextDecoder().decode(plain)) as JsonWebKey;
}

/** Seals a private JWK into the key file. */
export async function writeKeyFile(
  privateJwk: JsonWebKey,
  accountId: string,
  passphrase: string,
  iterations = PBKDF2_ITERATIONS,
): Promise<ComplianceKeyFile> {
  return {
    format: KEY_FILE_FORMAT,
    version: 1,
    account_id: accountId,
    fingerprint: await keyFingerprint(privateJwk),
    created_at: new Date().toISOString(),
    ...(await sealWithPassphrase(privateJwk, passphrase, iterations)),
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
  return openWithPassphrase(file, passphrase);
}

export interface ProvisionedComplianceKey {
  fingerprint: string;
  /** The encrypted private key for the owner to keep; it exists nowhere else. */
  file: ComplianceKeyFile;
}

/** A key pair made but not recorded yet: its file is kept first. */
export interface PreparedComplianceKey extends ProvisionedComplianceKey {
  publicKey: string;
}

type SetKey = (publicKey: string, fingerprint: string) => Promise<void>;

const recordWithBackend =
  (accountId: string, attribution: Record<string, unknown>): SetKey =>
  async (publicKey, fingerprint) => {
    const { error } = await backend().rpc('desktop_set_compliance_key', {
      p_account_id: accountId,
      p_public_key: publicKey,
      p_key_fingerprint: fingerprint,
      p_attribution: attribution,
    });
    if (error) throw new Error(error.message);
  };

/**
 * Makes a new compliance key pair for the account and seals its private
 * half into a passphrase-protected file. Nothing is recorded: a key
 * recorded before its file is kept would lock every mode-3 message away
 * from the compliance officer.
 */
export async function prepareComplianceKey(
  accountId: string,
  passphrase: string,
): Promise<PreparedComplianceKey> {
  if (passphrase.length < MIN_PASSPHRASE) {
    throw new Error(`The passphrase must have at least ${MIN_PASSPHRASE} characters`);
  }
  const privateJwk = await newPrivateKeyJwk();
  const file = await writeKeyFile(privateJwk, accountId, passphrase);
  return {
    fingerprint: file.fingerprint,
    file,
    publicKey: JSON.stringify(publicJwk(privateJwk)),
  };
}

/** Records a prepared key as the account's (a rotation when one exists). */
export async function recordComplianceKey(
  accountId: string,
  prepared: PreparedComplianceKey,
  attribution: Record<string, unknown> = {},
  setKey: SetKey = recordWithBackend(accountId, attribution),
): Promise<void> {
  await setKey(prepared.publicKey, prepared.fingerprint);
}

/** Prepares and records at once, for callers that keep the file themselves. */
export async function provisionComplianceKey(
  accountId: string,
  passphrase: string,
  attribution: Record<string, unknown> = {},
  setKey: SetKey = recordWithBackend(accountId, attribution),
): Promise<ProvisionedComplianceKey> {
  const prepared = await prepareComplianceKey(accountId, passphrase);
  await recordComplianceKey(accountId, prepared, attribution, setKey);
  return { fingerprint: prepared.fingerprint, file: prepared.file };
}

/** The name a key file is saved under. */
export function keyFileName(file: Pick<ComplianceKeyFile, 'fingerprint' | 'created_at'>): string {
  const day = file.created_at.slice(0, 10);
  const short = file.fingerprint.replace(/[^0-9a-z]/gi, '').slice(0, 12);
  return `compliance-key-${day}-${short}.json`;
}

/** A key file's text read back (what a compliance officer opens). */
export function parseKeyFile(text: string): ComplianceKeyFile {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error('This is not a compliance key file');
  }
  const f = value as Partial<ComplianceKeyFile> | null;
  if (
    !f ||
    f.format !== KEY_FILE_FORMAT ||
    typeof f.ciphertext !== 'string' ||
    typeof f.iv !== 'string' ||
    typeof f.kdf?.salt !== 'string'
  ) {
    throw new Error('This is not a compliance key file');
  }
  return f as ComplianceKeyFile;
}
