// The backend's database: embedded Postgres (PGlite) in a directory of the
// devstack's state folder by default, or a real PostgreSQL when DATABASE_URL
// is set. Migrations from backend/ run at start; the development seed is
// loaded into an empty database.

import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { PGlite } from '@electric-sql/pglite';
import { pgcrypto } from '@electric-sql/pglite/contrib/pgcrypto';
import pg from 'pg';

export interface QueryResult<T> {
  rows: T[];
  fields: { name: string }[];
  affectedRows?: number;
}

export interface Queryable {
  query<T = Record<string, unknown>>(sql: string, params?: unknown[]): Promise<QueryResult<T>>;
  /** Runs a script of several statements without parameters. */
  exec(sql: string): Promise<void>;
}

export interface Database extends Queryable {
  transaction<T>(fn: (tx: Queryable) => Promise<T>): Promise<T>;
  /** Calls `fn` with the payload of every NOTIFY on `channel`; returns the unsubscribe. */
  listen(channel: string, fn: (payload: string) => void): Promise<() => Promise<void>>;
  close(): Promise<void>;
  readonly kind: 'pglite' | 'postgres';
}

export const backendDir = resolve(import.meta.dirname, '../../backend');
// DEVSTACK_STATE_DIR moves the state elsewhere (the E2E journeys use a throw-away one).
export const stateDir = process.env.DEVSTACK_STATE_DIR ?? resolve(import.meta.dirname, '../.state');
export const defaultDataDir = join(stateDir, 'pgdata');

export interface OpenOptions {
  /** A PostgreSQL URL; when absent an embedded database is used. */
  url?: string;
  /** The embedded database's directory; "memory" keeps it in memory (tests). */
  dataDir?: string;
}

export async function openDatabase(options: OpenOptions = {}): Promise<Database> {
  if (options.url) return openPostgres(options.url);
  const dataDir = options.dataDir ?? defaultDataDir;
  const extensions = { pgcrypto };
  if (dataDir !== 'memory') mkdirSync(dataDir, { recursive: true });
  const db =
    dataDir === 'memory' ? new PGlite({ extensions }) : new PGlite(dataDir, { extensions });
  await db.waitReady;
  // PGlite runs one statement at a time; queue transactions so one client's
  // transaction never interleaves with another's statements.
  let tail: Promise<unknown> = Promise.resolve();
  const serial = <T>(fn: () => Promise<T>): Promise<T> => {
    const run = tail.then(fn, fn);
    tail = run.catch(() => undefined);
    return run;
  };
  const wrap = (q: { query: PGlite['query']; exec: PGlite['exec'] }): Queryable => ({
    async query<T>(sql: string, params: unknown[] = []) {
      const r = await q.query<T>(sql, params);
      return { rows: r.rows, fields: r.fields, affectedRows: r.affectedRows };
    },
    async exec(sql: string) {
      await q.exec(sql);
    },
  });
  return {
    kind: 'pglite',
    query: (sql, params) => serial(() => wrap(db).query(sql, params)),
    exec: (sql) => serial(() => wrap(db).exec(sql)),
    transaction: (fn) => serial(() => db.transaction((tx) => fn(wrap(tx)))),
    listen: async (channel, fn) => {
      const off = await db.listen(channel, fn);
      return async () => off();
    },
    close: () => db.close(),
  };
}

// node-postgres leaves some types as text where the embedded database gives
// values: 64-bit integers (numbers when exact, as the embedded database
// gives them) and arrays of catalogue types such as name[] (the REST layer's
// catalogue reads those). Everything else already matches.
const INT8 = 20;
const INT8_ARRAY = 1016;
const TEXT_ARRAY = 1009;
// Arrays of char, name, int2vector, oid, regproc, oidvector and regtype.
const TEXT_LIKE_ARRAYS = new Set([1002, 1003, 1006, 1028, 1008, 1013, 2211]);
// The library's parser for a type (its declarations accept only the ids it names).
const typeParser = pg.types.getTypeParser as (
  oid: number,
  format?: 'text' | 'binary',
) => (v: string) => unknown;
const int8 = (v: string): number | string => {
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : v;
};
export const postgresTypes = {
  getTypeParser(oid: number, format?: 'text' | 'binary') {
    const textArray = typeParser(TEXT_ARRAY) as (v: string) => (string | null)[];
    if (oid === INT8) return int8;
    if (oid === INT8_ARRAY)
      return (v: string) => textArray(v).map((x) => (x === null ? null : int8(x)));
    if (TEXT_LIKE_ARRAYS.has(oid)) return textArray;
    return typeParser(oid, format);
  },
} as pg.CustomTypesConfig;

async function openPostgres(url: string): Promise<Database> {
  const pool = new pg.Pool({ connectionString: url, max: 8, types: postgresTypes });
  // An idle connection the server ends (a restart, a dropped database) is
  // replaced on the next query; without a listener it would end the process.
  pool.on('error', (e) => console.error(`devstack: database connection lost: ${e.message}`));
  const wrap = (c: pg.Pool | pg.PoolClient): Queryable => ({
    async query<T>(sql: string, params: unknown[] = []) {
      const r = await c.query(sql, params);
      return {
        rows: r.rows as T[],
        fields: r.fields.map((f) => ({ name: f.name })),
        affectedRows: r.rowCount ?? 0,
      };
    },
    async exec(sql: string) {
      await c.query(sql);
    },
  });
  return {
    kind: 'postgres',
    query: (sql, params) => wrap(pool).query(sql, params),
    exec: (sql) => wrap(pool).exec(sql),
    async transaction(fn) {
      const client = await pool.connect();
      try {
        await client.query('begin');
        const result = await fn(wrap(client));
        await client.query('commit');
        return result;
      } catch (e) {
        await client.query('rollback').catch(() => undefined);
        throw e;
      } finally {
        client.release();
      }
    },
    async listen(channel, fn) {
      if (!/^[a-z_][a-z0-9_]*$/.test(channel)) throw new Error(`invalid channel name ${channel}`);
      const client = await pool.connect();
      client.on('notification', (n) => {
        if (n.channel === channel) fn(n.payload ?? '');
      });
      await client.query(`listen ${channel}`);
      return async () => {
        await client.query(`unlisten ${channel}`).catch(() => undefined);
        client.release();
      };
    },
    close: () => pool.end(),
  };
}

const sqlFiles = (dir: string) =>
  readdirSync(join(backendDir, dir))
    .filter((f) => f.endsWith('.sql'))
    .sort()
    .map((f) => ({ name: `${dir}/${f}`, sql: readFileSync(join(backendDir, dir, f), 'utf8') }));

/**
 * Applies what is missing: the platform pieces a hosted project has (roles,
 * auth, storage, realtime, the publication) when the database lacks them, every
 * migration not applied yet, and, on an empty database, the seed.
 */
export async function migrate(db: Database, { seed = true } = {}): Promise<string[]> {
  const applied: string[] = [];
  const hasAuth = await db.query<{ present: boolean }>(
    "select to_regclass('auth.users') is not null as present",
  );
  await db.query(
    'create table if not exists public.devstack_migrations (name text primary key, applied_at timestamptz not null default now())',
  );
  const done = new Set(
    (await db.query<{ name: string }>('select name from public.devstack_migrations')).rows.map(
      (r) => r.name,
    ),
  );
  // The platform pieces are ours to lay only where we laid them before (or
  // on an empty database); a hosted project brings its own.
  const ownPlatform = !hasAuth.rows[0]?.present || done.has('platform/00_platform.sql');
  const steps = [...(ownPlatform ? sqlFiles('platform') : []), ...sqlFiles('migrations')];
  for (const step of steps) {
    if (done.has(step.name)) continue;
    await db.transaction(async (tx) => {
      await tx.exec(step.sql);
      await tx.query(
        'insert into public.devstack_migrations (name) values ($1) on conflict do nothing',
        [step.name],
      );
    });
    applied.push(step.name);
  }
  if (seed) {
    const empty = await db.query<{ n: number }>('select count(*)::int as n from public.accounts');
    if (empty.rows[0]?.n === 0) {
      for (const step of sqlFiles('seed')) {
        await db.transaction((tx) => tx.exec(step.sql));
        applied.push(step.name);
      }
    }
  }
  return applied;
}

export type Claims = Record<string, unknown>;

const ROLES = new Set(['anon', 'authenticated', 'service_role']);

/**
 * Runs `fn` in a transaction as the bearer of `claims` (null: anonymous):
 * the claims are visible to the row rules through auth.jwt() and auth.uid(),
 * and the database role is the claims' role.
 */
export async function asClaims<T>(
  db: Database,
  claims: Claims | null,
  fn: (tx: Queryable) => Promise<T>,
): Promise<T> {
  const role = typeof claims?.role === 'string' && ROLES.has(claims.role) ? claims.role : 'anon';
  return db.transaction(async (tx) => {
    await tx.query("select set_config('request.jwt.claims', $1, true)", [
      JSON.stringify(claims ?? {}),
    ]);
    // The role is one of three fixed names, never text from the request.
    await tx.exec(`set local role ${role}`);
    return fn(tx);
  });
}

/** Starts afresh: removes the embedded database's directory. */
export function resetEmbedded(dataDir = defaultDataDir): void {
  rmSync(dataDir, { recursive: true, force: true });
}
