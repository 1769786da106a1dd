// Offline for longer than an access token lives: rows queued before and
// after the token ran out wait, and once the services are back the app
// refreshes the token and delivers every row, without a new sign-in.

import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { fault, setTokenLifetime } from '../lib/app.mjs';
import { rest, tokenFor } from '../lib/backend.mjs';
import { pageHelpers } from '../lib/page.mjs';
import { ACME_TEAM_CHAT, MARK, MIA, OLIVIA, allDelivered, newChats, outcomes, rows, startApp } from './lib.mjs';

const LIFETIME_S = 30;
let app, page;

before(async () => {
  app = await startApp();
  page = pageHelpers(app);
});

after(async () => {
  await fault(null).catch(() => undefined);
  await setTokenLifetime(3600).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

test('rows queued while offline past the token’s life are delivered after a silent refresh', async () => {
  const token = await tokenFor('mia.member@acme.example');
  const [chatId] = await newChats(token, 'Asked offline');

  // A fresh sign-in with short-lived tokens, then the network goes.
  await setTokenLifetime(LIFETIME_S);
  await page.signOut();
  await app.signIn();
  const signedInAt = Date.now();
  await fault({ service: 'backend', mode: 'down' });
  await fault({ service: 'data-plane', mode: 'down' });

  const early = [];
  for (let i = 1; i <= 3; i++) early.push(await rows.direct(app, OLIVIA, `Before expiry ${i}`));
  await sleep(Math.max(0, signedInAt + LIFETIME_S * 1000 - Date.now()));
  const late = [
    await rows.direct(app, MARK, 'After expiry 1'),
    await rows.team(app, 'After expiry team'),
    await rows.question(app, chatId, 'After expiry question'),
  ];
  await sleep(10000); // offline well past the token's life
  assert.deepEqual((await outcomes(app)).delivered, [], 'nothing went while offline');
  await app.screenshot('chaos-offline-expired');

  await fault(null);
  await allDelivered(app, [...early, ...late], 60000);
  assert.equal(await page.signInShows(), false, 'no new sign-in was needed');
  const direct = (await rest(token, `desktop_direct_messages?select=content&sender_id=eq.${MIA}`)).map(
    (m) => m.content.plaintext,
  );
  for (const text of ['Before expiry 1', 'Before expiry 2', 'Before expiry 3', 'After expiry 1']) {
    assert.equal(direct.filter((t) => t === text).length, 1, text);
  }
  const team = (await rest(token, `desktop_messages?select=content&chat_id=eq.${ACME_TEAM_CHAT}`)).map(
    (m) => m.content.plaintext,
  );
  assert.equal(team.filter((t) => t === 'After expiry team').length, 1);
  await page.until('the question answered', async () => {
    const turns = await rest(token, `desktop_messages?select=role&chat_id=eq.${chatId}`);
    return turns.length === 2;
  });
  await app.screenshot('chaos-back-online');
});
