// A backend on a random port over an in-memory, migrated and seeded
// database, with clients of the real supabase-js for the seeded users.

import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import ws from 'ws';

import { after, before } from 'node:test';

import { startBackend, type Backend } from '../src/backend/backend';
import { loadSigningKeys } from '../src/backend/keys';
import { migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';

export const ANON = 'test-anon-key';

export interface TestBackend {
  db: Database;
  backend: Backend;
  tokenFor(user: string, extra?: Record<string, unknown>): Promise<string>;
  /** A client for `user` (null: anonymous) whose realtime joins carry its token. */
  clientFor(user: string | null, extra?: Record<string, unknown>): Promise<SupabaseClient>;
  close(): Promise<void>;
}

export async function startTestBackend(): Promise<TestBackend> {
  const db = await openTestDatabase();
  await migrate(db);
  const keys = await loadSigningKeys('http://127.0.0.1/auth/v1', 'memory');
  const backend = await startBackend({ db, keys, anonKey: ANON, port: 0 });
  const clients: SupabaseClient[] = [];
  const tokenFor = (user: string, extra: Record<string, unknown> = {}) =>
    keys.sign(
      { role: 'authenticated', ...extra },
      { audience: 'authenticated', subject: user, expiresInSeconds: 600 },
    );
  return {
    db,
    backend,
    tokenFor,
    async clientFor(user, extra = {}) {
      const token = user ? await tokenFor(user, extra) : null;
      const client = createClient(backend.url, ANON, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        global: { headers: token ? { Authorization: `Bearer ${token}` } : {} },
        realtime: { transport: ws as never },
      });
      if (token) await client.realtime.setAuth(token);
      clients.push(client);
      return client;
    },
    async close() {
      for (const c of clients) await c.removeAllChannels();
      await backend.close();
      await db.close();
    },
  };
}

/** Starts a test backend before the file's tests and closes it after them. */
export function useTestBackend(): () => TestBackend {
  let current: TestBackend | undefined;
  before(async () => {
    current = await startTestBackend();
  });
  after(async () => {
    await current?.close();
  });
  return () => {
    if (!current) throw new Error('the test backend is used before it started');
    return current;
  };
}
