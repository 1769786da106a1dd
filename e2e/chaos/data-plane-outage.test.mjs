// The AI data plane fails for a while in every way it can: 503 with
// Retry-After, then dropped connections, then requests that hang. Questions
// queued meanwhile in two AI chats wait and are answered once it is back,
// each exactly once; direct and team-chat messages queued at the same time
// go at once, held up by nothing.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { fault, recordedRequests } from '../lib/app.mjs';
import { rest, tokenFor } from '../lib/backend.mjs';
import { pageHelpers } from '../lib/page.mjs';
import { ACME_TEAM_CHAT, MARK, MIA, OLIVIA, allDelivered, newChats, outcomes, rows, startApp } from './lib.mjs';

let app;

before(async () => {
  app = await startApp();
});

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

const texts = (list) => list.map((m) => m.content?.plaintext);
const count = (list, text) => list.filter((t) => t === text).length;

test('every row queued through a data-plane outage is delivered exactly once', async () => {
  const token = await tokenFor('mia.member@acme.example');
  const chats = await newChats(token, 'Outage A', 'Outage B');

  // An AI row may fail eight times before it is given up, and its waits
  // are drawn at random up to the back-off (or the Retry-After): with a
  // Retry-After of 5 s one row in fifteen ran out of attempts during this
  // outage; 30 s keeps that near one in three thousand.
  await fault({ service: 'data-plane', mode: 'status', status: 503, retryAfter: 30 });
  const started = Date.now();
  const questions = [];
  for (const [c, chat] of chats.entries()) {
    for (let i = 1; i <= 3; i++) {
      const text = `Outage question ${'AB'[c]}${i}`;
      questions.push({ chat, text, id: await rows.question(app, chat, text) });
    }
  }
  const others = [];
  for (let i = 1; i <= 4; i++) {
    others.push({ text: `Direct to Olivia ${i}`, id: await rows.direct(app, OLIVIA, `Direct to Olivia ${i}`) });
    others.push({ text: `Direct to Mark ${i}`, id: await rows.direct(app, MARK, `Direct to Mark ${i}`) });
    others.push({ text: `Team note ${i}`, id: await rows.team(app, `Team note ${i}`) });
  }

  // Nothing waits behind the failing AI conversations.
  await allDelivered(
    app,
    others.map((o) => o.id),
    15000,
  );
  const { delivered } = await outcomes(app);
  assert.ok(
    questions.every((q) => !delivered.includes(q.id)),
    'no question got through the failing data plane',
  );
  await app.screenshot('chaos-data-plane-503');

  // 503 for 20 s, then dropped connections for 8 s, then hanging requests for 8 s.
  await sleep(Math.max(0, started + 20000 - Date.now()));
  await fault({ service: 'data-plane', mode: 'drop' });
  await sleep(8000);
  await fault({ service: 'data-plane', mode: 'hang' });
  await sleep(8000);
  await fault(null);

  await allDelivered(
    app,
    questions.map((q) => q.id),
    120000,
  );
  const events = await app.events('outbox://retrying');
  const retried = new Set(events.map((e) => e.payload.id));
  assert.ok(
    questions.every((q) => retried.has(q.id)),
    'every question met the outage',
  );
  assert.ok(
    events.some((e) => e.payload.last_error.startsWith('transport error')),
    'dropped and hanging requests were retried',
  );

  // The data plane accepted each question once, under the row's key.
  const accepted = (await recordedRequests()).filter((r) => r.service === 'data-plane').map((r) => r.key);
  for (const q of questions) assert.equal(accepted.filter((k) => k === q.id).length, 1, q.text);

  // Each question and its answer are in the chat once.
  for (const chat of chats) {
    await pageHelpers(app).until('the answers written back', async () => {
      const stored = await rest(token, `desktop_messages?select=role,content&chat_id=eq.${chat}`);
      return stored.length === 6;
    });
    const stored = await rest(token, `desktop_messages?select=role,content&chat_id=eq.${chat}`);
    for (const q of questions.filter((q) => q.chat === chat)) {
      assert.equal(count(texts(stored.filter((m) => m.role === 'user')), q.text), 1, q.text);
      assert.equal(
        stored.filter((m) => m.role === 'assistant' && m.content.plaintext.includes(q.text)).length,
        1,
        `the answer to ${q.text}`,
      );
    }
  }
  const direct = texts(await rest(token, `desktop_direct_messages?select=content&sender_id=eq.${MIA}`));
  const team = texts(await rest(token, `desktop_messages?select=content&chat_id=eq.${ACME_TEAM_CHAT}`));
  for (const o of others) {
    assert.equal(count(o.text.startsWith('Team') ? team : direct, o.text), 1, o.text);
  }
  await app.screenshot('chaos-data-plane-recovered');
});
