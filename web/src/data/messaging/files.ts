// Files sent in a conversation. Each is scanned by the inspection gateway
// first (a blocked file is refused with the reason, a sanitised one is sent
// as the gateway cleaned it), then stored under the conversation's folder,
// which only its people read. Where the account encrypts, the file is
// encrypted before it leaves, with a key of its own that travels inside
// the message (sealed with it), so the bucket holds only ciphertext. The
// message keeps the list of its files beside its text, in the
// conversation's stored form.

import { base64ToBytes, bytesToBase64 } from '@brindlecot/seal';

import { backend } from '../../backend/client';
import { e2ee } from '../../crypto';
import { FILES_BUCKET, scanFile } from '../../services/attachments';
import { filesFolder, type ConversationRef } from './conversation';

/** A file of a message, as the message records it. */
export interface MessageFile {
  name: string;
  type: string;
  size: number;
  path: string;
  /** The gateway's verdict: passed, or cleaned before it was sent. */
  scan: 'pass' | 'sanitised';
  /** The file's own key and nonce (base64) when it is stored encrypted. */
  key?: string;
  iv?: string;
}

export class FileRefused extends Error {}

/** The files a message records; anything that does not read is left out. */
export function parseFiles(text: string | null | undefined): MessageFile[] {
  if (!text) return [];
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((f): MessageFile[] => {
    const r = (f && typeof f === 'object' ? f : {}) as Record<string, unknown>;
    const text = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : null);
    const name = text('name');
    const path = text('path');
    if (!name || !path || typeof r.size !== 'number') return [];
    const file: MessageFile = {
      name,
      type: text('type') ?? 'application/octet-stream',
      size: r.size,
      path,
      scan: r.scan === 'sanitised' ? 'sanitised' : 'pass',
    };
    const key = text('key');
    const iv = text('iv');
    if (key && iv) Object.assign(file, { key, iv });
    return [file];
  });
}

/** The text a message with files but no words is stored with (what older clients show). */
export function filesCaption(files: readonly { name: string }[]): string {
  return files.map((f) => `📎 ${f.name}`).join('\n');
}

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);
export const isImage = (f: MessageFile) => IMAGE_TYPES.has(f.type);

async function encrypt(body: Blob): Promise<{ body: Blob; key: string; iv: string }> {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    key,
    await body.arrayBuffer(),
  );
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', key));
  return {
    body: new Blob([sealed], { type: 'application/octet-stream' }),
    key: bytesToBase64(raw),
    iv: bytesToBase64(iv),
  };
}

/**
 * Scans and stores one file for the conversation. A file the gateway
 * blocks (or the size and type rules refuse) is refused with the reason,
 * and nothing is stored.
 */
export async function sendFile(
  ref: ConversationRef,
  file: File,
  getAccessToken: () => Promise<string | null>,
): Promise<MessageFile> {
  const scanned = await scanFile(file, getAccessToken);
  if (scanned.verdict === 'blocked')
    throw new FileRefused(`${file.name} was not sent: ${scanned.reason ?? 'blocked'}`);
  const sealed = (await e2ee.mode(ref.accountId)) !== 'rls_only';
  const stored = sealed ? await encrypt(scanned.body) : { body: scanned.body };
  const path = `${filesFolder(ref)}/${crypto.randomUUID()}`;
  const upload = await backend()
    .storage.from(FILES_BUCKET)
    .upload(path, stored.body, { contentType: sealed ? 'application/octet-stream' : scanned.type });
  if (upload.error) throw new Error(`Storage upload failed: ${upload.error.message}`);
  return {
    name: file.name,
    type: scanned.type,
    size: scanned.body.size,
    path,
    scan: scanned.verdict,
    ...('key' in stored ? { key: stored.key, iv: stored.iv } : {}),
  };
}

/** The file's bytes as its sender sent them (decrypted where it is stored encrypted). */
export async function fetchFile(file: MessageFile): Promise<Blob> {
  const { data, error } = await backend().storage.from(FILES_BUCKET).download(file.path);
  if (error) throw new Error(error.message);
  if (!file.key || !file.iv) return data;
  const key = await crypto.subtle.importKey('raw', base64ToBytes(file.key), 'AES-GCM', false, [
    'decrypt',
  ]);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(file.iv) },
    key,
    await data.arrayBuffer(),
  );
  return new Blob([plain], { type: file.type });
}

/** Removes the stored files (a message deleted, or a send that did not go). */
export async function removeFiles(files: readonly MessageFile[]): Promise<void> {
  if (!files.length) return;
  const { error } = await backend()
    .storage.from(FILES_BUCKET)
    .remove(files.map((f) => f.path));
  if (error) throw new Error(error.message);
}
