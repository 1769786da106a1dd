// File storage at /storage/v1 for the client's bucket: upload (never
// overwriting unless asked to), download and remove, each as the bearer of
// the request's token so the bucket's row rules decide.

import type { IncomingMessage, ServerResponse } from 'node:http';

import { asClaims, type Claims, type Database } from '../db';
import { sendJson } from '../server';
import { readBody } from './rest';

const MAX_UPLOAD = 50 * 1024 * 1024;

function storageError(
  res: ServerResponse,
  status: number,
  statusCode: string,
  error: string,
  message: string,
) {
  sendJson(res, status, { statusCode, error, message });
}

function fromPostgres(res: ServerResponse, e: unknown): void {
  const code = (e as { code?: string }).code;
  if (code === 'PT401')
    return storageError(res, 401, '401', 'Unauthorized', 'the device session was revoked');
  if (code === '23505')
    return storageError(res, 400, '409', 'Duplicate', 'The resource already exists');
  if (code === '42501')
    return storageError(
      res,
      403,
      '403',
      'Unauthorized',
      'new row violates row-level security policy',
    );
  if (code === '23503')
    return storageError(res, 400, '404', 'Bucket not found', 'Bucket not found');
  console.error('devstack: storage:', e);
  storageError(res, 500, '500', 'internal', 'internal error');
}

// "bucket/a/b.txt" -> ["bucket", "a/b.txt"]; no empty or dot segments.
function split(path: string): [string, string] | null {
  const parts = path
    .split('/')
    .filter((p) => p !== '')
    .map(decodeURIComponent);
  if (parts.length < 2 || parts.some((p) => p === '.' || p === '..')) return null;
  return [parts[0]!, parts.slice(1).join('/')];
}

async function fileOf(req: IncomingMessage): Promise<{ bytes: Buffer; type: string }> {
  const raw = await readBody(req, MAX_UPLOAD);
  const type = String(req.headers['content-type'] ?? 'application/octet-stream');
  if (!type.startsWith('multipart/form-data')) return { bytes: raw, type };
  const form = await new Response(new Uint8Array(raw), {
    headers: { 'content-type': type },
  }).formData();
  for (const value of form.values()) {
    if (typeof value !== 'string') {
      return {
        bytes: Buffer.from(await value.arrayBuffer()),
        type: value.type || 'application/octet-stream',
      };
    }
  }
  return { bytes: Buffer.alloc(0), type: 'application/octet-stream' };
}

export async function handleStorage(
  db: Database,
  req: IncomingMessage,
  res: ServerResponse,
  path: string,
  claims: Claims | null,
): Promise<void> {
  if (!claims) return storageError(res, 400, '403', 'Unauthorized', 'a signed-in user is required');
  const method = req.method ?? 'GET';
  try {
    // A folder's entries the caller may read: its files, then its subfolders (no id).
    if (path.startsWith('/object/list/') && method === 'POST') {
      const bucket = decodeURIComponent(path.slice('/object/list/'.length).replace(/\/$/, ''));
      const body = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8') || '{}') as {
        prefix?: unknown;
        limit?: unknown;
        offset?: unknown;
      };
      const prefix = typeof body.prefix === 'string' ? body.prefix.replace(/\/+$/, '') : '';
      const limit = typeof body.limit === 'number' ? Math.min(Math.max(body.limit, 0), 1000) : 100;
      const offset = typeof body.offset === 'number' ? Math.max(body.offset, 0) : 0;
      const start = prefix ? `${prefix}/` : '';
      const rows = await asClaims(db, claims, (tx) =>
        tx.query<{
          name: string;
          id: string;
          created_at: string;
          size: number;
          content_type: string | null;
        }>(
          `select name, id, created_at, length(content) as size, content_type from storage.objects
           where bucket_id = $1 and starts_with(name, $2) order by name`,
          [bucket, start],
        ),
      );
      const files = [];
      const folders = new Set<string>();
      for (const r of rows.rows) {
        const rest = r.name.slice(start.length);
        const slash = rest.indexOf('/');
        if (slash >= 0) folders.add(rest.slice(0, slash));
        else
          files.push({
            name: rest,
            id: r.id,
            created_at: new Date(r.created_at).toISOString(),
            updated_at: new Date(r.created_at).toISOString(),
            last_accessed_at: null,
            metadata: { size: Number(r.size), mimetype: r.content_type },
          });
      }
      const entries = [
        ...[...folders].map((name) => ({
          name,
          id: null,
          created_at: null,
          updated_at: null,
          metadata: null,
        })),
        ...files,
      ];
      return sendJson(res, 200, entries.slice(offset, offset + limit));
    }
    if (path.startsWith('/object/') && (method === 'POST' || method === 'PUT')) {
      const target = split(path.slice('/object/'.length));
      if (!target) return storageError(res, 400, '400', 'invalid_path', 'The path is not valid');
      const [bucket, name] = target;
      const { bytes, type } = await fileOf(req);
      const upsert = method === 'PUT' || req.headers['x-upsert'] === 'true';
      const row = await asClaims(db, claims, (tx) =>
        tx.query<{ id: string }>(
          `insert into storage.objects (bucket_id, name, owner, content, content_type)
           values ($1, $2, $3, $4, $5)
           ${upsert ? 'on conflict (bucket_id, name) do update set content = excluded.content, content_type = excluded.content_type' : ''}
           returning id`,
          [bucket, name, claims.sub, bytes, type],
        ),
      );
      return sendJson(res, 200, { Key: `${bucket}/${name}`, Id: row.rows[0]?.id });
    }
    if (method === 'GET' || method === 'HEAD') {
      const rest = path.replace(/^\/object\/(authenticated\/)?/, '');
      const target = split(rest);
      if (!path.startsWith('/object/') || !target)
        return storageError(res, 400, '404', 'not_found', 'Object not found');
      const [bucket, name] = target;
      const found = await asClaims(db, claims, (tx) =>
        tx.query<{ content: Uint8Array; content_type: string | null }>(
          'select content, content_type from storage.objects where bucket_id = $1 and name = $2',
          [bucket, name],
        ),
      );
      const object = found.rows[0];
      if (!object) return storageError(res, 400, '404', 'not_found', 'Object not found');
      res.writeHead(200, {
        'content-type': object.content_type ?? 'application/octet-stream',
        'content-length': String(object.content.length),
      });
      res.end(method === 'HEAD' ? undefined : Buffer.from(object.content));
      return;
    }
    if (method === 'DELETE' && path.startsWith('/object/')) {
      const bucket = decodeURIComponent(path.slice('/object/'.length).replace(/\/$/, ''));
      const body = JSON.parse((await readBody(req, 1024 * 1024)).toString('utf8') || '{}') as {
        prefixes?: unknown;
      };
      const names = Array.isArray(body.prefixes)
        ? body.prefixes.filter((p): p is string => typeof p === 'string')
        : [];
      const removed = await asClaims(db, claims, (tx) =>
        tx.query<{ name: string; bucket_id: string; id: string }>(
          'delete from storage.objects where bucket_id = $1 and name = any($2::text[]) returning id, name, bucket_id',
          [bucket, names],
        ),
      );
      return sendJson(res, 200, removed.rows);
    }
    storageError(res, 404, '404', 'not_found', 'Not found');
  } catch (e) {
    fromPostgres(res, e);
  }
}
