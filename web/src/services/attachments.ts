// Files attached to a message or added to a project: checked for size and
// type, scanned by the organisation's inspection gateway, and stored in the
// "desktop-files" bucket (project files also get their metadata row).

import * as v from 'valibot';

import { parseReturned } from '../backend/rows';
import { backend } from '../backend/client';
import { inspectionGateway } from '.';
import { logFailure } from '../lib/errors';
import { fileKind } from './fileText';

export const ACCEPTED_TYPES = [
  'application/pdf',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  'text/plain',
  'text/markdown',
  'text/csv',
  'application/json',
  'image/png',
  'image/jpeg',
  'image/webp',
  'image/gif',
] as const;
export const PROJECT_FILE_EXTENSIONS = '.pdf,.docx,.txt,.md,.csv,.json,.png,.jpg,.jpeg,.webp,.gif';
export const DEFAULT_FILE_SIZE_LIMIT = 26_214_400;
export const FILES_BUCKET = 'desktop-files';

export type Verdict = 'pass' | 'sanitised' | 'blocked';

export interface UploadResult {
  verdict: Verdict;
  /** The project file row's id (project uploads only). */
  fileId?: string;
  storagePath?: string;
  /** What was stored: the file, or the gateway's sanitised version of it. */
  body?: Blob;
  /** Why the file was refused (blocked only). */
  reason?: string;
}

/** Letters, digits, ".", "_" and "-" are kept; everything else becomes "_". */
export function sanitiseFileName(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]/g, '_');
}

export function storagePath(
  target: { projectId: string } | { accountId: string },
  fileName: string,
  nowMs: number,
): string {
  const name = `${nowMs}-${sanitiseFileName(fileName)}`;
  return 'projectId' in target
    ? `projects/${target.projectId}/${name}`
    : `ephemeral/${target.accountId}/${name}`;
}

/** The refusal for a file before any scan, or null when it may be scanned. */
export function precheck(
  file: { size: number; type: string; name?: string },
  limitBytes: number,
): string | null {
  if (file.size > limitBytes) {
    return `File exceeds maximum size of ${Math.round(limitBytes / 1_048_576)} MB`;
  }
  // Code and other text files too, whatever type the system gives them.
  const text = file.name !== undefined && fileKind(file.name, file.type) === 'text';
  if (!text && !(ACCEPTED_TYPES as readonly string[]).includes(file.type)) {
    return `File type ${file.type} is not supported`;
  }
  return null;
}

/**
 * A stored byte limit: a whole number of bytes above zero, else the default
 * (an empty or broken setting must not refuse every file).
 */
export function readByteLimit(text: string | null): number {
  const n = text === null || text.trim() === '' ? NaN : Number(text);
  return Number.isSafeInteger(n) && n > 0 ? n : DEFAULT_FILE_SIZE_LIMIT;
}

/** The platform's file size limit, read afresh; the default when unreadable. */
export async function fileSizeLimit(): Promise<number> {
  try {
    const { data, error } = await backend()
      .from('desktop_platform_defaults')
      .select('setting_value')
      .eq('setting_key', 'file_size_limit_bytes')
      .maybeSingle();
    const row = error ? null : v.safeParse(v.object({ setting_value: v.string() }), data);
    return readByteLimit(row?.success ? row.output.setting_value : null);
  } catch {
    return DEFAULT_FILE_SIZE_LIMIT;
  }
}

interface ScanAnswer {
  verdict?: string;
  sanitised_content?: string;
  rule?: string;
}

export interface UploadOptions {
  file: File;
  target: { projectId: string; uploaderId: string } | { accountId: string };
  /** Resolves the current access token; none refuses the upload. */
  getAccessToken(): Promise<string | null>;
}

/** A file as the inspection gateway let it through, or why it did not. */
export type Scanned =
  | { verdict: 'pass' | 'sanitised'; body: Blob; type: string }
  | { verdict: 'blocked'; reason: string };

/**
 * Checks one file against the size and type rules and has the inspection
 * gateway scan it. Refusals resolve with "blocked"; failures reject.
 */
export async function scanFile(
  file: File,
  getAccessToken: () => Promise<string | null>,
): Promise<Scanned> {
  const refusal = precheck(file, await fileSizeLimit());
  const type = file.type || (fileKind(file.name, file.type) === 'text' ? 'text/plain' : '');
  if (refusal) return { verdict: 'blocked', reason: refusal };
  if (!(await getAccessToken())) throw new Error('Not authenticated');

  const form = new FormData();
  form.append('file', file, file.name);
  const scan = await inspectionGateway.request<ScanAnswer>({
    method: 'POST',
    path: '/analyse',
    form,
    errors: { status: (status) => `Varnel Gateway returned ${status}` },
  });
  if (scan?.verdict === 'BLOCK') {
    return { verdict: 'blocked', reason: scan.rule || 'Content policy violation' };
  }
  if (scan?.verdict === 'SANITISE') {
    const body =
      typeof scan.sanitised_content === 'string'
        ? new Blob([scan.sanitised_content], { type })
        : file;
    return { verdict: 'sanitised', body, type };
  }
  return { verdict: 'pass', body: file, type };
}

/** Scans and stores one file. Refusals resolve with "blocked"; failures reject. */
export async function scanAndUpload({
  file,
  target,
  getAccessToken,
}: UploadOptions): Promise<UploadResult> {
  const scanned = await scanFile(file, getAccessToken);
  if (scanned.verdict === 'blocked') return { verdict: 'blocked', reason: scanned.reason };
  const { verdict, body, type } = scanned;

  const path = storagePath(target, file.name, Date.now());
  const bucket = backend().storage.from(FILES_BUCKET);
  const stored = await bucket.upload(path, body, { contentType: type, upsert: false });
  if (stored.error) throw new Error(`Storage upload failed: ${stored.error.message}`);

  if (!('projectId' in target)) return { verdict, storagePath: path, body };
  const { data, error } = await backend()
    .from('desktop_project_files')
    .insert({
      project_id: target.projectId,
      uploader_id: target.uploaderId,
      filename: file.name,
      storage_path: path,
      size_bytes: body.size,
      mime_type: type,
      scan_status: verdict,
    })
    .select('id')
    .single();
  if (error) {
    await bucket
      .remove([path])
      .catch(logFailure('[chat] Removing the upload of a file whose record failed failed'));
    throw new Error(`Metadata write failed: ${error.message}`);
  }
  return {
    verdict,
    fileId: parseReturned(v.object({ id: v.string() }), data, 'the file record').id,
    storagePath: path,
  };
}

/** Downloads a stored file. */
export async function downloadBlob(path: string): Promise<Blob> {
  const { data, error } = await backend().storage.from(FILES_BUCKET).download(path);
  if (error) throw new Error(error.message);
  return data;
}

/** Downloads a stored text file (project file context). */
export async function downloadText(path: string): Promise<string> {
  const { data, error } = await backend().storage.from(FILES_BUCKET).download(path);
  if (error) throw new Error(error.message);
  return data.text();
}

/** Removes uploads of files sent with a question (their text is in the question now). */
export async function removeUploads(paths: readonly string[]): Promise<void> {
  if (!paths.length) return;
  const { error } = await backend()
    .storage.from(FILES_BUCKET)
    .remove([...paths]);
  if (error) throw new Error(error.message);
}

/** How long an upload of the account may wait unused before a sweep removes it. */
export const EPHEMERAL_MAX_AGE_MS = 86_400_000;

/**
 * Removes the caller's uploads under the account's "ephemeral/" folder that
 * are older than a day (a send that never finished left them), but those
 * in `keep` (a draft still holds them). Returns how many went.
 */
export async function sweepEphemeral(
  accountId: string,
  keep: ReadonlySet<string> = new Set(),
  now = Date.now(),
): Promise<number> {
  const bucket = backend().storage.from(FILES_BUCKET);
  const folder = `ephemeral/${accountId}`;
  const { data, error } = await bucket.list(folder, { limit: 1000 });
  if (error) throw new Error(error.message);
  const old = (data ?? [])
    .filter((o) => o.id && o.created_at && now - Date.parse(o.created_at) > EPHEMERAL_MAX_AGE_MS)
    .map((o) => `${folder}/${o.name}`)
    .filter((path) => !keep.has(path));
  if (!old.length) return 0;
  const removed = await bucket.remove(old);
  if (removed.error) throw new Error(removed.error.message);
  return removed.data?.length ?? 0;
}
