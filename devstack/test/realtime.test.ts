// Realtime through @supabase/supabase-js: changes reach only the
// subscribers allowed to read them, and presence is shared.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { RealtimeChannel } from '@supabase/supabase-js';

import { useTestBackend } from './harness';
import { users } from './seeded';
import { waitFor } from './wait';

const { olivia, mark, mia } = users;

const backend = useTestBackend();
const clientFor = (user: string | null) => backend().clientFor(user);

function subscribed(channel: RealtimeChannel): Promise<void> {
  return new Promise((resolve, reject) => {
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT')
        reject(err ?? new Error(status));
    });
  });
}

test('a new direct message reaches its recipient and nobody else', async () => {
  const received: Record<string, unknown[]> = { mia: [], mark: [] };
  for (const [name, user] of [
    ['mia', mia],
    ['mark', mark],
  ] as const) {
    const client = await clientFor(user);
    const channel = client
      .channel('desktop-dms')
      // Mark asks for Mia's messages too: the row rules must keep them from him.
      .on(
        'postgres_changes',
        {
          event: 'INSERT',
          schema: 'public',
          table: 'desktop_direct_messages',
          filter: `recipient_id=eq.${mia}`,
        },
        (p) => received[name]!.push(p.new),
      );
    await subscribed(channel);
  }
  const sender = await clientFor(olivia);
  const sent = await sender
    .from('desktop_direct_messages')
    .insert({ sender_id: olivia, recipient_id: mia, content: { plaintext: 'ping' } });
  assert.equal(sent.error, null);
  await waitFor(() => received.mia!.length === 1, 'the recipient to hear of it');
  assert.equal((received.mia![0] as { content: { plaintext: string } }).content.plaintext, 'ping');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(received.mark!.length, 0);
});

test('presence: two members see each other and a leave', async () => {
  const states: Record<string, string[]> = {};
  const channels: RealtimeChannel[] = [];
  for (const [name, user] of [
    ['olivia', olivia],
    ['mia', mia],
  ] as const) {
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
  // A new status goes out as a leave and a fresh announcement (the client
  // library keeps stale entries when one key announces twice).
  await channels[1]!.untrack();
  await channels[1]!.track({ status: 'away' });
  const seenByOlivia = () => channels[0]!.presenceState()[mia] as { status?: string }[] | undefined;
  await waitFor(
    () => seenByOlivia()?.length === 1 && seenByOlivia()![0]!.status === 'away',
    'the new status to arrive',
  );
  await channels[1]!.untrack();
  await waitFor(
    () => states.olivia?.length === 1 && states.olivia[0] === olivia,
    'the leave to arrive',
  );
});

test('a deleted row is announced only to those who could read it', async () => {
  const welcome = '40000000-0000-4000-8000-000000000001'; // Mia's own chat
  const heard: Record<string, unknown[]> = { mia: [], mark: [] };
  for (const [name, user] of [
    ['mia', mia],
    ['mark', mark],
  ] as const) {
    const client = await clientFor(user);
    await subscribed(
      client
        .channel(`deletes-${name}`)
        .on(
          'postgres_changes',
          { event: 'DELETE', schema: 'public', table: 'desktop_messages' },
          (p) => heard[name]!.push(p.old),
        ),
    );
  }
  const own = await clientFor(mia);
  const added = await own
    .from('desktop_messages')
    .insert({ chat_id: welcome, sender_id: mia, role: 'user', content: { plaintext: 'oops' } })
    .select('id')
    .single();
  assert.equal(added.error, null);
  const removed = await own.from('desktop_messages').delete().eq('id', added.data!.id);
  assert.equal(removed.error, null);
  await waitFor(() => heard.mia!.length === 1, 'the reader to hear of the deletion');
  assert.deepEqual(heard.mia![0], { id: added.data!.id });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(heard.mark!.length, 0, 'not a reader of that chat');
});

test('presence: only signed-in users, each under their own id', async () => {
  const refused = async (user: string | null, key: string) => {
    const client = await clientFor(user);
    const channel = client.channel('presence:acme', { config: { presence: { key } } });
    channel.on('presence', { event: 'sync' }, () => undefined);
    return subscribed(channel).then(
      () => false,
      () => true,
    );
  };
  assert.equal(await refused(null, 'anyone'), true, 'anonymous');
  assert.equal(await refused(mark, olivia), true, "under another user's id");
  assert.equal(await refused(mark, mark), false, 'under his own id');
});
