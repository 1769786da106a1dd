// Starts the backend's database afresh: the embedded database's directory is
// removed; with DATABASE_URL the backend's schemas are dropped. The next
// start migrates and seeds again.

import { openDatabase, resetEmbedded } from './db';

async function main(): Promise<void> {
  const url = process.env.DATABASE_URL;
  if (!url) {
    resetEmbedded();
    console.log('devstack: embedded database removed; the next start creates and seeds it');
    return;
  }
  const db = await openDatabase({ url });
  try {
    await db.exec(
      'drop schema if exists public cascade; drop schema if exists auth cascade; ' +
        'drop schema if exists storage cascade; drop publication if exists supabase_realtime; create schema public;',
    );
    console.log('devstack: backend schemas dropped; the next start migrates and seeds again');
  } finally {
    await db.close();
  }
}

main().catch((e: unknown) => {
  console.error('devstack reset failed:', e);
  process.exit(1);
});
