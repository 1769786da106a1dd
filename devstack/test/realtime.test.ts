// Realtime through @supabase/supabase-js: changes reach only the
// subscribers allowed to read them, and presence is shared.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { RealtimeChannel } from '@supabase/supabase-js';

import { useTestBackend } from './harness';
import { accounts, users } from './seeded';
import { waitFor } from './wait';

const { olivia, mark, mia, bea } = users;
const presenceTopic = `presence:${accounts.acme}`;
const presenceOf = (key: string) => ({ config: { private: true, presence: { key } } });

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
    const channel = client.channel(presenceTopic, presenceOf(user));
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
  const refused = async (
    user: string | null,
    key: string,
    config: ReturnType<typeof presenceOf>['config'] = presenceOf(key).config,
  ) => {
    const client = await clientFor(user);
    const channel = client.channel(presenceTopic, { config });
    channel.on('presence', { event: 'sync' }, () => undefined);
    return subscribed(channel).then(
      () => false,
      () => true,
    );
  };
  assert.equal(await refused(null, 'anyone'), true, 'anonymous');
  assert.equal(await refused(mark, olivia), true, "under another user's id");
  assert.equal(await refused(bea, bea), true, 'a user of another tenant');
  assert.equal(
    await refused(mark, mark, { presence: { key: mark } } as never),
    true,
    'on a public channel',
  );
  assert.equal(await refused(mark, mark), false, 'under his own id');
});

test('a channel ends with its token, unless the token is renewed in time', async () => {
  const t = backend();
  const shortToken = (user: string) =>
    t.backend.keys.sign(
      { role: 'authenticated' },
      { audience: 'authenticated', subject: user, expiresInSeconds: 2 },
    );
  const heard: Record<string, number> = { expiring: 0, renewed: 0 };
  const statuses: string[] = [];
  const clients: Record<string, Awaited<ReturnType<typeof clientFor>>> = {};
  for (const name of ['expiring', 'renewed']) {
    const client = await clientFor(null);
    await client.realtime.setAuth(await shortToken(mia));
    clients[name] = client;
    const channel = client
      .channel(`dms-${name}`)
      .on(
        'postgres_changes',
        { event: 'INSERT', schema: 'public', table: 'desktop_direct_messages' },
        () => heard[name]!++,
      );
    await new Promise<void>((resolve, reject) =>
      channel.subscribe((status) => {
        if (name === 'expiring') statuses.push(status);
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR') reject(new Error(status));
      }),
    );
  }
  await clients.renewed!.realtime.setAuth(await t.tokenFor(mia));
  await waitFor(() => statuses.includes('CLOSED'), 'the expired channel to be ended', 5000);
  const sender = await clientFor(olivia);
  await sender
    .from('desktop_direct_messages')
    .insert({ sender_id: olivia, recipient_id: mia, content: { plaintext: 'later' } });
  await waitFor(() => heard.renewed === 1, 'the renewed channel to keep receiving');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(heard.expiring, 0);
});

test('a revoked session hears its revocation, then its channels end', async () => {
  const t = backend();
  const session = (
    await t.db.query<{ id: string }>(
      'insert into desktop_device_sessions (user_id, account_id) values ($1, $2) returning id',
      [mia, accounts.acme],
    )
  ).rows[0]!.id;
  const client = await t.clientFor(mia, { session_id: session });
  const statuses: string[] = [];
  let revocations = 0;
  const channel = client
    .channel('revocations')
    .on(
      'postgres_changes',
      { event: 'INSERT', schema: 'public', table: 'desktop_session_revocations' },
      () => revocations++,
    );
  await new Promise<void>((resolve) =>
    channel.subscribe((status) => {
      statuses.push(status);
      if (status === 'SUBSCRIBED') resolve();
    }),
  );
  await t.db.query('update desktop_device_sessions set revoked_at = now() where id = $1', [
    session,
  ]);
  await t.db.query(
    'insert into desktop_session_revocations (session_id, user_id) values ($1, $2)',
    [session, mia],
  );
  await waitFor(
    () => revocations === 1 && statuses.includes('CLOSED'),
    'the revocation, then the end',
  );
  const again = client.channel('after-revocation');
  const refused = await new Promise<boolean>((resolve) =>
    again.subscribe((status) => {
      if (status === 'SUBSCRIBED') resolve(false);
      if (status === 'CHANNEL_ERROR') resolve(true);
    }),
  );
  assert.equal(refused, true, 'no new channel for the revoked session');
});

test('typing is broadcast to the conversation’s people only, and never kept', async () => {
  const pair = [mia, olivia].sort();
  const topic = `typing:dm:${pair[0]}:${pair[1]}`;
  const join = async (user: string) => {
    const heard: unknown[] = [];
    const client = await clientFor(user);
    const channel = client
      .channel(topic, { config: { private: true } })
      .on('broadcast', { event: 'typing' }, (m) => heard.push(m.payload));
    return { channel, heard, joined: subscribed(channel) };
  };
  const miaSide = await join(mia);
  const oliviaSide = await join(olivia);
  await Promise.all([miaSide.joined, oliviaSide.joined]);
  // Mark is in the account but not in the conversation.
  const intruder = await join(mark);
  await assert.rejects(intruder.joined);

  await oliviaSide.channel.send({
    type: 'broadcast',
    event: 'typing',
    payload: { userId: olivia },
  });
  await waitFor(() => miaSide.heard.length === 1, 'Mia to hear Olivia typing');
  assert.deepEqual(miaSide.heard, [{ userId: olivia }]);
  assert.equal(oliviaSide.heard.length, 0, 'the sender does not hear herself');
  assert.equal(intruder.heard.length, 0);
});
