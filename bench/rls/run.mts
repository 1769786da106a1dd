// The revoked-session check of the row rules, measured side by side: the
// same statements as the same user, with the check's restrictive rules in
// place and with them dropped, alternating rounds in one run. A token with
// a session id makes the check look the session up; one without skips it.
//
// Usage (from devstack/): npx tsx ../bench/rls/run.mts [postgres url]

import { randomBytes } from 'node:crypto';

import { asClaims, migrate, openDatabase, type Database } from '../../devstack/src/db';

const mia = '00000000-0000-4000-8000-000000000003';
const acme = '10000000-0000-4000-8000-00000000000a';
const ROUNDS = 7;
const PER_ROUND = 200;

const url = process.argv[2];

async function open(): Promise<{ db: Database; drop(): Promise<void> }> {
  if (!url) return { db: await openDatabase({ dataDir: 'memory' }), drop: async () => undefined };
  const name = `bench_rls_${randomBytes(4).toString('hex')}`;
  const admin = await openDatabase({ url });
  await admin.exec(`create database ${name}`);
  const target = new URL(url);
  target.pathname = `/${name}`;
  const db = await openDatabase({ url: target.toString() });
  return {
    db,
    async drop() {
      await db.close();
      await admin.exec(`drop database if exists ${name} with (force)`);
      await admin.close();
    },
  };
}

const { db, drop } = await open();
await migrate(db);
const session = (
  await db.query<{ id: string }>(
    'insert into desktop_device_sessions (user_id, account_id) values ($1, $2) returning id',
    [mia, acme],
  )
).rows[0]!.id;
// Other sessions, revoked ones among them, so the look-up is not of a tiny table.
await db.query(
  `insert into desktop_device_sessions (user_id, account_id, revoked_at)
   select $1, $2, case when g % 3 = 0 then now() end from generate_series(1, 5000) g`,
  [mia, acme],
);
// A chat of 2,000 turns, the read a chat view makes when opened.
const chat = (
  await db.query<{ id: string }>(
    "insert into desktop_chats (account_id, owner_id, title) values ($1, $2, 'Bench') returning id",
    [acme, mia],
  )
).rows[0]!.id;
await db.query(
  `insert into desktop_messages (chat_id, sender_id, role, content, created_at)
   select $1, case when g % 2 = 0 then $2::uuid end, case when g % 2 = 0 then 'user' else 'assistant' end,
          jsonb_build_object('plaintext', 'turn ' || g), now() - (g || ' seconds')::interval
   from generate_series(1, 2000) g`,
  [chat, mia],
);

const statements: [string, string, unknown[]][] = [
  ['chat list', 'select id, title from desktop_chats order by updated_at desc limit 50', []],
  ['one chat row', 'select id from desktop_chats where id = $1', [chat]],
  ['2,000-turn chat', 'select id, content from desktop_messages where chat_id = $1 order by created_at', [chat]],
];

const policies = async () =>
  (
    await db.query<{ schemaname: string; tablename: string }>(
      "select schemaname, tablename from pg_policies where policyname = 'live_session'",
    )
  ).rows;
const withCheck = await policies();
let checking = true;
const setCheck = async (on: boolean) => {
  if (on === checking) return;
  checking = on;
  for (const { schemaname, tablename } of withCheck) {
    const t = `"${schemaname}"."${tablename}"`;
    await db.exec(
      on
        ? `create policy live_session on ${t} as restrictive for all to authenticated
             using ((select public.session_guard())) with check ((select public.session_guard()))`
        : `drop policy live_session on ${t}`,
    );
  }
};

// Planning and execution time as the server reports them (EXPLAIN
// ANALYZE), so the client's and the connection's noise stays out; one
// transaction per statement, as the REST layer runs each request.
async function time(sql: string, params: unknown[], claims: Record<string, unknown>): Promise<number> {
  let total = 0;
  for (let i = 0; i < PER_ROUND; i++) {
    const plan = await asClaims(db, claims, (tx) =>
      tx.query<{ 'QUERY PLAN': unknown }>(`explain (analyze, timing off, summary, format json) ${sql}`, params),
    );
    const raw = plan.rows[0]!['QUERY PLAN'];
    const doc = (typeof raw === 'string' ? JSON.parse(raw) : raw) as {
      'Planning Time': number;
      'Execution Time': number;
    }[];
    total += doc[0]!['Planning Time'] + doc[0]!['Execution Time'];
  }
  return (total * 1000) / PER_ROUND;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const withSession = { sub: mia, role: 'authenticated', session_id: session };
const kinds = ['without the check', 'with the check', 'with the check, no session claim'] as const;
const results = new Map<string, Record<(typeof kinds)[number], number[]>>();
for (const [name] of statements)
  results.set(name, { 'without the check': [], 'with the check': [], 'with the check, no session claim': [] });

for (let round = 0; round < ROUNDS; round++) {
  for (const on of round % 2 ? [true, false] : [false, true]) {
    await setCheck(on);
    for (const [name, sql, params] of statements) {
      const r = results.get(name)!;
      if (!on) r['without the check'].push(await time(sql, params, withSession));
      else {
        r['with the check'].push(await time(sql, params, withSession));
        r['with the check, no session claim'].push(await time(sql, params, { sub: mia, role: 'authenticated' }));
      }
    }
  }
}
await setCheck(true);

console.log(
  `rls (${db.kind === 'pglite' ? 'embedded database' : 'PostgreSQL'}; planning + execution as the server reports them, median of ${ROUNDS} rounds of ${PER_ROUND} statements)`,
);
for (const [name, r] of results) {
  const base = median(r['without the check']);
  console.log(`  ${name}`);
  for (const kind of kinds) {
    const m = median(r[kind]);
    const extra = kind === 'without the check' ? '' : `  (+${(m - base).toFixed(0)} µs, ${(m / base).toFixed(2)}x)`;
    console.log(`    ${kind.padEnd(34)} ${m.toFixed(0).padStart(6)} µs${extra}`);
  }
}
await drop();
