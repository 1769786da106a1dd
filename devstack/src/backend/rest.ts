// The REST interface at /rest/v1, answering as PostgREST does for the
// requests @supabase/supabase-js makes: reads with embedding, filters,
// ordering, ranges and counts; inserts, upserts, updates and deletes; and
// function calls at /rest/v1/rpc/<name>. Requests run as the bearer of the
// verified token, so the row rules decide what each user sees.

import type { IncomingMessage, ServerResponse } from 'node:http';

import { asClaims, type Claims, type Database, type Queryable } from '../db';
import { loadCatalog, type Catalog } from './catalog';
import {
  bodyColumns,
  checkEmbeddedFilters,
  filters,
  integerParam,
  ordering,
  parseSelect,
  projection,
  quote,
  relation,
  RestError,
  Sql,
} from './postgrest';

export interface RestContext {
  db: Database;
  catalog: Catalog;
}

export async function restContext(db: Database): Promise<RestContext> {
  return { db, catalog: await loadCatalog(db) };
}

interface Prefer {
  return: 'minimal' | 'representation' | 'headers-only';
  count: boolean;
  resolution: 'merge-duplicates' | 'ignore-duplicates' | null;
}

function prefer(req: IncomingMessage): Prefer {
  const header = String(req.headers.prefer ?? '');
  const items = header.split(',').map((s) => s.trim());
  const value = (key: string) => items.find((i) => i.startsWith(`${key}=`))?.slice(key.length + 1);
  const ret = value('return');
  const resolution = value('resolution');
  return {
    return: ret === 'representation' || ret === 'headers-only' ? ret : 'minimal',
    count: ['exact', 'planned', 'estimated'].includes(value('count') ?? ''),
    resolution:
      resolution === 'merge-duplicates' || resolution === 'ignore-duplicates' ? resolution : null,
  };
}

const wantsObject = (req: IncomingMessage) =>
  String(req.headers.accept ?? '').includes('application/vnd.pgrst.object+json');

// Postgres errors as PostgREST answers them.
export function fromPostgres(e: unknown, anonymous: boolean): RestError {
  if (e instanceof RestError) return e;
  const err = e as { code?: string; message?: string; detail?: string; hint?: string };
  const code = err.code ?? 'XX000';
  // SQLSTATE PTnnn: the database asks for HTTP status nnn (as PostgREST does).
  const asked = /^PT([1-5]\d\d)$/.exec(code);
  const status = asked
    ? Number(asked[1])
    : code === '42501'
      ? anonymous
        ? 401
        : 403
      : code === '23505' || code === '23503'
        ? 409
        : code === '42P01' || code === 'P0002'
          ? 404
          : /^(22|23|42|P0)/.test(code)
            ? 400
            : 500;
  if (status === 500) {
    // Not the caller's doing: the cause goes to the devstack's log only.
    console.error('devstack: rest:', e);
    return new RestError(500, code, 'internal error', null, null);
  }
  return new RestError(
    status,
    code,
    err.message ?? 'database error',
    err.detail ?? null,
    err.hint ?? null,
  );
}

type Reply = { status: number; body: unknown; headers?: Record<string, string> };

function singleOrArray(rows: unknown[], req: IncomingMessage): unknown {
  if (!wantsObject(req)) return rows;
  if (rows.length !== 1) {
    throw new RestError(
      406,
      'PGRST116',
      'JSON object requested, multiple (or no) rows returned',
      `The result contains ${rows.length} rows`,
    );
  }
  return rows[0];
}

async function readRows(tx: Queryable, sql: string, params: unknown[]): Promise<unknown[]> {
  const r = await tx.query<{ body: unknown[] }>(sql, params);
  return r.rows[0]?.body ?? [];
}

function contentRange(offset: number, returned: number, total: number | null): string {
  const range = returned > 0 ? `${offset}-${offset + returned - 1}` : '*';
  return `${range}/${total ?? '*'}`;
}

async function handleTable(
  ctx: RestContext,
  req: IncomingMessage,
  name: string,
  query: URLSearchParams,
  body: unknown,
  tx: Queryable,
): Promise<Reply> {
  const rel = relation(ctx.catalog, name);
  const pref = prefer(req);
  const method = req.method ?? 'GET';
  const sql = new Sql();
  const items = parseSelect(query.get('select'));

  if (method === 'GET' || method === 'HEAD') {
    checkEmbeddedFilters(items, query);
    const where = filters(rel, 't0', query, sql);
    const proj = projection(ctx.catalog, rel, items, 't0', sql, query);
    const conditions = [...where, ...proj.innerJoins];
    const whereSql = conditions.length ? ` where ${conditions.join(' and ')}` : '';
    const order = ordering(rel, 't0', query.get('order'), sql);
    const limit = integerParam(query, 'limit');
    const offset = integerParam(query, 'offset') ?? 0;
    const page = `${limit !== null ? ` limit ${sql.bind(limit, 'bigint')}` : ''}${offset ? ` offset ${sql.bind(offset, 'bigint')}` : ''}`;
    const from = `from public.${quote(rel.name)} t0${whereSql}`;
    let total: number | null = null;
    if (pref.count) {
      // The same conditions again, with their own parameters.
      const countSql = new Sql();
      const countWhere = filters(rel, 't0', query, countSql);
      const countProj = projection(ctx.catalog, rel, items, 't0', countSql, query);
      const all = [...countWhere, ...countProj.innerJoins];
      const counted = await tx.query<{ n: string }>(
        `select count(*) as n from (select ${countProj.columns} from public.${quote(rel.name)} t0` +
          `${all.length ? ` where ${all.join(' and ')}` : ''}) c`,
        countSql.params,
      );
      total = Number(counted.rows[0]?.n ?? 0);
    }
    const rows =
      method === 'HEAD'
        ? []
        : await readRows(
            tx,
            `select coalesce(jsonb_agg(r), '[]'::jsonb) as body from (select ${proj.columns} ${from}${order}${page}) r`,
            sql.params,
          );
    return {
      status: 200,
      body: method === 'HEAD' ? null : singleOrArray(rows, req),
      headers: { 'content-range': contentRange(offset, rows.length, total) },
    };
  }

  if (method === 'POST') {
    const rows = (Array.isArray(body) ? body : [body]) as Record<string, unknown>[];
    if (!rows.every((r) => r && typeof r === 'object' && !Array.isArray(r))) {
      throw new RestError(400, 'PGRST102', 'Empty or invalid json');
    }
    const cols = bodyColumns(rel, rows, query.get('columns'));
    const list = cols.map(quote).join(', ');
    let conflict = '';
    if (pref.resolution) {
      const onConflict = (query.get('on_conflict') ?? rel.primaryKey.join(','))
        .split(',')
        .map((c) => c.trim())
        .filter(Boolean);
      for (const c of onConflict)
        if (!rel.columns.has(c))
          throw new RestError(400, '42703', `column ${rel.name}.${c} does not exist`);
      if (!onConflict.length)
        throw new RestError(400, 'PGRST100', 'an upsert needs on_conflict or a primary key');
      const updates = cols
        .filter((c) => !onConflict.includes(c))
        .map((c) => `${quote(c)} = excluded.${quote(c)}`);
      conflict =
        ` on conflict (${onConflict.map(quote).join(', ')}) ` +
        (pref.resolution === 'ignore-duplicates' || !updates.length
          ? 'do nothing'
          : `do update set ${updates.join(', ')}`);
    }
    const statement = cols.length
      ? `insert into public.${quote(rel.name)} as t0 (${list}) select ${list} from jsonb_populate_recordset(null::public.${quote(rel.name)}, ${sql.bind(JSON.stringify(rows), 'jsonb')})${conflict} returning t0.*`
      : `insert into public.${quote(rel.name)} as t0 default values returning t0.*`;
    return write(ctx, req, rel.name, statement, sql, items, pref, 201, tx);
  }

  if (method === 'PATCH') {
    if (!body || typeof body !== 'object' || Array.isArray(body))
      throw new RestError(400, 'PGRST102', 'Empty or invalid json');
    const cols = bodyColumns(rel, [body as Record<string, unknown>], query.get('columns'));
    if (!cols.length) throw new RestError(400, 'PGRST102', 'Empty or invalid json');
    const source = sql.bind(JSON.stringify(body), 'jsonb');
    const where = filters(rel, 't0', query, sql);
    const statement =
      `update public.${quote(rel.name)} t0 set ${cols.map((c) => `${quote(c)} = src.${quote(c)}`).join(', ')} ` +
      `from jsonb_populate_record(null::public.${quote(rel.name)}, ${source}) src` +
      `${where.length ? ` where ${where.join(' and ')}` : ''} returning t0.*`;
    return write(ctx, req, rel.name, statement, sql, items, pref, 200, tx);
  }

  if (method === 'DELETE') {
    const where = filters(rel, 't0', query, sql);
    const statement = `delete from public.${quote(rel.name)} t0${where.length ? ` where ${where.join(' and ')}` : ''} returning t0.*`;
    return write(ctx, req, rel.name, statement, sql, items, pref, 200, tx);
  }

  throw new RestError(405, 'PGRST117', `Unsupported HTTP method: ${method}`);
}

async function write(
  ctx: RestContext,
  req: IncomingMessage,
  name: string,
  statement: string,
  sql: Sql,
  items: ReturnType<typeof parseSelect>,
  pref: Prefer,
  okStatus: number,
  tx: Queryable,
): Promise<Reply> {
  const rel = relation(ctx.catalog, name);
  const proj = projection(ctx.catalog, rel, items, 't0', sql);
  const rows = await readRows(
    tx,
    `with w as (${statement}) select coalesce(jsonb_agg(r), '[]'::jsonb) as body from (select ${proj.columns} from w t0) r`,
    sql.params,
  );
  const headers = {
    'content-range': contentRange(0, rows.length, pref.count ? rows.length : null),
  };
  if (pref.return !== 'representation')
    return { status: okStatus === 201 ? 201 : 204, body: null, headers };
  return { status: okStatus, body: singleOrArray(rows, req), headers };
}

async function handleRpc(
  ctx: RestContext,
  req: IncomingMessage,
  name: string,
  query: URLSearchParams,
  body: unknown,
  tx: Queryable,
): Promise<Reply> {
  const fn = ctx.catalog.functions.get(name);
  if (!fn)
    throw new RestError(
      404,
      'PGRST202',
      `Could not find the function public.${name} in the schema cache`,
    );
  const args: Record<string, unknown> =
    req.method === 'GET'
      ? Object.fromEntries(query)
      : body && typeof body === 'object'
        ? (body as Record<string, unknown>)
        : {};
  const sql = new Sql();
  const named: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const arg = fn.args.find((a) => a.name === key);
    if (!arg) {
      throw new RestError(
        404,
        'PGRST202',
        `Could not find the function public.${name}(${Object.keys(args).join(', ')}) in the schema cache`,
      );
    }
    const json = arg.type === 'jsonb' || arg.type === 'json';
    named.push(
      `${quote(arg.name)} => ${sql.bind(json ? JSON.stringify(value) : value === null ? null : Array.isArray(value) ? value : String(value), arg.type)}`,
    );
  }
  for (const arg of fn.args) {
    if (!arg.hasDefault && !(arg.name in args)) {
      throw new RestError(
        404,
        'PGRST202',
        `Could not find the function public.${name}(${Object.keys(args).join(', ')}) in the schema cache`,
      );
    }
  }
  const call = `public.${quote(fn.name)}(${named.join(', ')})`;
  if (fn.returnsSet || fn.returnsComposite) {
    const rows = await readRows(
      tx,
      `select coalesce(jsonb_agg(r), '[]'::jsonb) as body from (select * from ${call}) r`,
      sql.params,
    );
    return { status: 200, body: fn.returnsSet ? singleOrArray(rows, req) : (rows[0] ?? null) };
  }
  const r = await tx.query<{ v: unknown }>(`select to_jsonb(${call}) as v`, sql.params);
  return { status: 200, body: r.rows[0]?.v ?? null };
}

export async function readBody(req: IncomingMessage, limit = 8 * 1024 * 1024): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > limit) throw new RestError(413, 'PGRST413', 'request body too large');
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks);
}

/** Answers one /rest/v1 request; `claims` are the verified token's (null: anonymous). */
export async function handleRest(
  ctx: RestContext,
  req: IncomingMessage,
  res: ServerResponse,
  path: string,
  query: URLSearchParams,
  claims: Claims | null,
): Promise<void> {
  let reply: Reply;
  try {
    const raw =
      req.method === 'GET' || req.method === 'HEAD' ? Buffer.alloc(0) : await readBody(req);
    let body: unknown = null;
    if (raw.length) {
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        throw new RestError(400, 'PGRST102', 'Empty or invalid json');
      }
    }
    const segments = path.split('/').filter(Boolean).map(decodeURIComponent);
    reply = await asClaims(ctx.db, claims, (tx) =>
      segments[0] === 'rpc' && segments.length === 2
        ? handleRpc(ctx, req, segments[1]!, query, body, tx)
        : segments.length === 1
          ? handleTable(ctx, req, segments[0]!, query, body, tx)
          : Promise.reject(new RestError(404, 'PGRST125', `Invalid path ${path}`)),
    );
  } catch (e) {
    const err = fromPostgres(e, !claims || claims.role === 'anon');
    reply = { status: err.status, body: err.body() };
  }
  const headers: Record<string, string> = { ...(reply.headers ?? {}) };
  if (
    reply.status === 204 ||
    req.method === 'HEAD' ||
    (reply.status === 201 && reply.body === null)
  ) {
    res.writeHead(reply.status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(reply.body);
  headers['content-type'] = wantsObject(req)
    ? 'application/vnd.pgrst.object+json; charset=utf-8'
    : 'application/json; charset=utf-8';
  headers['content-length'] = String(Buffer.byteLength(text));
  res.writeHead(reply.status, headers);
  res.end(text);
}
