// The app is killed (SIGKILL) while a hundred rows of three channels are on
// their way; started again, it delivers every one of them, once, and each
// conversation in the order it was written.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { fault, recordedRequests } from '../lib/app.mjs';
import { rest, tokenFor } from '../lib/backend.mjs';
import { waitFor } from '../lib/webdriver.mjs';
import { ACME_TEAM_CHAT, MARK, MIA, OLIVIA, newChats, outcomes, rows, startApp } from './lib.mjs';

let app;

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit().catch(() => undefined);
  await app?.stop().catch(() => undefined);
});

async function start() {
  app = await startApp();
}

test('rows in flight when the app is killed are all delivered after a restart, in order', async () => {
  await start();
  const token = await tokenFor('mia.member@acme.example');
  const chats = await newChats(token, 'Killed A', 'Killed B');
  // Conversations and how many rows each gets: 100 in all, interleaved.
  const conversations = [
    { name: 'ai-A', n: 15, send: (t) => rows.question(app, chats[0], t) },
    { name: 'ai-B', n: 15, send: (t) => rows.question(app, chats[1], t) },
    { name: 'dm-Olivia', n: 20, send: (t) => rows.direct(app, OLIVIA, t) },
    { name: 'dm-Mark', n: 20, send: (t) => rows.direct(app, MARK, t) },
    { name: 'team', n: 30, send: (t) => rows.team(app, t) },
  ];
  const written = Object.fromEntries(conversations.map((c) => [c.name, []]));
  for (let i = 1; i <= 30; i++) {
    for (const c of conversations) {
      if (i > c.n) continue;
      const text = `${c.name} #${String(i).padStart(2, '0')}`;
      written[c.name].push({ text, id: await c.send(text) });
    }
    // Part-way through, everything the app sends starts to hang: the rows
    // sent from then on stay in flight until the app is killed.
    if (i === 8) {
      await fault({ service: 'data-plane', mode: 'hang' });
      await fault({ service: 'backend', mode: 'hang' });
    }
  }
  const before = (await outcomes(app)).delivered.length;
  assert.ok(before > 0 && before < 100, `some rows went before the kill (${before})`);
  await app.kill();
  app = null;
  await fault(null);

  await start();
  const dms = async () => rest(token, `desktop_direct_messages?select=content,recipient_id&sender_id=eq.${MIA}&order=seq`);
  const team = async () => rest(token, `desktop_messages?select=content&chat_id=eq.${ACME_TEAM_CHAT}&order=created_at`);
  const chatTurns = async (chat) =>
    rest(token, `desktop_messages?select=role,content&chat_id=eq.${chat}&role=eq.user&order=created_at`);
  const texts = (list, prefix) => list.map((m) => m.content.plaintext).filter((t) => t.startsWith(prefix));
  const stored = async () => {
    const [d, t, a, b] = await Promise.all([dms(), team(), chatTurns(chats[0]), chatTurns(chats[1])]);
    return {
      'dm-Olivia': texts(d, 'dm-Olivia'),
      'dm-Mark': texts(d, 'dm-Mark'),
      team: texts(t, 'team'),
      'ai-A': texts(a, 'ai-A'),
      'ai-B': texts(b, 'ai-B'),
    };
  };
  await waitFor(
    async () => {
      const now = await stored();
      return conversations.every((c) => now[c.name].length >= c.n);
    },
    { timeout: 90000, interval: 500, what: 'all 100 rows stored' },
  );
  // Once each, in the order written.
  const now = await stored();
  for (const c of conversations) {
    assert.deepEqual(
      now[c.name],
      written[c.name].map((w) => w.text),
      c.name,
    );
  }
  // The data plane took each question once, each chat's in order.
  const accepted = (await recordedRequests()).filter((r) => r.service === 'data-plane').map((r) => r.key);
  for (const c of conversations.filter((c) => c.name.startsWith('ai'))) {
    const ids = written[c.name].map((w) => w.id);
    assert.deepEqual(
      accepted.filter((k) => ids.includes(k)),
      ids,
      c.name,
    );
  }
  await app.screenshot('chaos-killed-restarted');
});
