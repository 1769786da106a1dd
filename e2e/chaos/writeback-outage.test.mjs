// The backend is down when queued questions are answered: the answers wait
// in the outbox and are written into the chat once the backend is back,
// while the app runs and across a restart, each once.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, test } from 'node:test';

import { fault } from '../lib/app.mjs';
import { rest, tokenFor } from '../lib/backend.mjs';
import { waitFor } from '../lib/webdriver.mjs';
import { allDelivered, newChats, rows, startApp } from './lib.mjs';

let app;

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit().catch(() => undefined);
  await app?.stop().catch(() => undefined);
});

async function start() {
  app = await startApp();
}

test('answers due while the backend is down are written once it is back', async () => {
  await start();
  const token = await tokenFor('mia.member@acme.example');
  const [chatId] = await newChats(token, 'Written back later');
  const stored = () => rest(token, `desktop_messages?select=role,content&chat_id=eq.${chatId}&order=created_at`);
  const writtenOnce = async (questions) => {
    const all = await stored();
    return questions.every(
      (q) =>
        all.filter((m) => m.role === 'user' && m.content.plaintext === q).length === 1 &&
        all.filter((m) => m.role === 'assistant' && m.content.plaintext.includes(q)).length === 1,
    );
  };

  // While the app runs.
  await fault({ service: 'backend', mode: 'down' });
  const running = ['Written back A1', 'Written back A2'];
  const ids = [];
  for (const q of running) ids.push(await rows.question(app, chatId, q));
  await allDelivered(app, ids, 20000);
  await sleep(5000); // write-backs fail and are tried again meanwhile
  await app.screenshot('chaos-backend-down');
  await fault(null);
  await waitFor(() => writtenOnce(running), { timeout: 90000, interval: 500, what: 'the answers written back' });

  // Across a restart: the answer arrives, the app quits before the backend is back.
  await fault({ service: 'backend', mode: 'down' });
  const later = 'Written back B1';
  await allDelivered(app, [await rows.question(app, chatId, later)], 20000);
  await app.quit();
  await app.stop();
  app = null;
  await fault(null);
  await start();
  await waitFor(() => writtenOnce([...running, later]), {
    timeout: 90000,
    interval: 500,
    what: 'the answer written back after the restart',
  });
  const all = await stored();
  assert.equal(all.length, 6, JSON.stringify(all.map((m) => [m.role, m.content.plaintext.slice(0, 30)])));
});
