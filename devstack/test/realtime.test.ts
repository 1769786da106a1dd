// Realtime through @supabase/supabase-js: changes reach only the
// subscribers allowed to read them, and presence is shared.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { createClient, type RealtimeChannel, type SupabaseClient } from '@supabase/supabase-js';
import ws from 'ws';

import { startBackend, type Backend } from '../src/backend/backend';
import { loadSigningKeys } from '../src/backend/keys';
import { migrate, openDatabase, type Database } from '../src/db';
import { waitFor } from './wait';

const ANON = 'test-anon-key';
const olivia = '00000000-0000-4000-8000-000000000001';
const mark = '00000000-0000-4000-8000-000000000002';
const mia = '00000000-0000-4000-8000-000000000003';

let db: Database;
let backend: Backend;
const clients: SupabaseClient[] = [];

before(async () => {
  db = await openDatabase({ dataDir: 'memory' });
  await migrate(db);
  backend = await startBackend({ db, keys: await loadSigningKeys('http://127.0.0.1/auth/v1', 'memory'), anonKey: ANON, port: 0 });
});

after(async () => {
  for (const c of clients) await c.removeAllChannels();
  await backend.close();
  await db.close();
});

async function clientFor(user: string): Promise<SupabaseClient> {
  const token = await backend.keys.sign({ role: 'authenticated' }, { audience: 'authenticated', subject: user, expiresInSeconds: 600 });
  const client = createClient(backend.url, ANON, {
    auth: { persistSession: false, autoRefreshToken: false },
    global: { headers: { Authorization: `Bearer ${token}` } },
    realtime: { transport: ws as never },
  });
  // Joins carry the token the realtime connection was given.
  await client.realtime.setAuth(token);
  clients.push(client);
  return client;
}

function subscribed(channel: RealtimeChannel): Promise<void> {
  return new Promise((resolve, reject) => {
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
    });
  });
}

test('a new direct message reaches its recipient and nobody else', async () => {
  const received: Record<string, unknown[]> = { mia: [], mark: [] };
  for (const [name, user] of [['mia', mia], ['mark', mark]] as const) {
    const client = await clientFor(user);
    const channel = client
      .channel('desktop-dms')
      // Mark asks for Mia's messages too: the row rules must keep them from him.
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'desktop_direct_messages', filter: `recipient_id=eq.${mia}` },
        (p) => received[name]!.push(p.new));
    await subscribed(channel);
  }
  const sender = await clientFor(olivia);
  const sent = await sender.from('desktop_direct_messages').insert({ sender_id: olivia, recipient_id: mia, content: { plaintext: 'ping' } });
  assert.equal(sent.error, null);
  await waitFor(() => received.mia!.length === 1, 'the recipient to hear of it');
  assert.equal((received.mia![0] as { content: { plaintext: string } }).content.plaintext, 'ping');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(received.mark!.length, 0);
});

test('presence: two members see each other and a leave', async () => {
  const states: Record<string, string[]> = {};
  const channels: RealtimeChannel[] = [];
  for (const [name, user] of [['olivia', olivia], ['mia', mia]] as const) {
    const client = await clientFor(user);
    const channel = client.channel('presence:acme', { config: { presence: { key: user } } });
    channel.on('presence', { event: 'sync' }, () => {
      states[name] = Object.keys(channel.presenceState()).sort();
    });
    await subscribed(channel);
    await channel.track({ status: 'online' });
    channels.push(channel);
  }
  await waitFor(() => states.olivia?.length === 2 && states.mia?.length === 2, 'both to see both');
  await channels[1]!.untrack();
  await waitFor(() => states.olivia?.length === 1 && states.olivia[0] === olivia, 'the leave to arrive');
});
