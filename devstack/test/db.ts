// The database a suite runs on: the embedded one in memory, or, when
// DEVSTACK_TEST_DATABASE_URL names a PostgreSQL server, a fresh database of
// its own there, dropped again when the suite closes it.

import { randomBytes } from 'node:crypto';

import pg from 'pg';

import { openDatabase, type Database } from '../src/db';

export const testServer = process.env.DEVSTACK_TEST_DATABASE_URL;

export async function openTestDatabase(): Promise<Database> {
  if (!testServer) return openDatabase({ dataDir: 'memory' });
  const name = `devstack_test_${randomBytes(6).toString('hex')}`;
  const admin = new pg.Client({ connectionString: testServer });
  await admin.connect();
  try {
    await admin.query(`create database ${name}`);
  } finally {
    await admin.end();
  }
  const url = new URL(testServer);
  url.pathname = `/${name}`;
  const db = await openDatabase({ url: url.toString() });
  return {
    ...db,
    kind: db.kind,
    async close() {
      await db.close();
      const again = new pg.Client({ connectionString: testServer });
      await again.connect();
      try {
        await again.query(`drop database if exists ${name} with (force)`);
      } finally {
        await again.end();
      }
    },
  };
}
