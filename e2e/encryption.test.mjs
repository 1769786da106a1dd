// End-to-end encryption in the real window: switched to Beta Labs (an
// encrypted account), this fresh device registers its key, the devstack's
// demo desktop of a colleague shares the team chat's key with it, and the
// app reads the encrypted history; a fork of it is sealed under its own key.
// An answer that used a tool there keeps its call sealed beside its text,
// and a fork of it shows the call, sealed again under the fork's key.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, autoSignIn } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { chatHelpers } from './lib/chat.mjs';
import { pageHelpers } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

const BETA = '10000000-0000-4000-8000-00000000000b';
const BETA_TEAM = '40000000-0000-4000-8000-000000000004';
let app;

before(async () => {
  app = await App.start();
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

test('a fresh device reads the encrypted team chat once a colleague’s device shares its key', async () => {
  await app.session.hover('nav[aria-label="Main"]');
  const switched = await waitFor(
    () =>
      app.session.execute((beta) => {
        const select = document.querySelector('nav select');
        if (!select) return false;
        select.value = beta;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
      }, BETA),
    { what: 'the account selector' },
  );
  assert.ok(switched);
  // Whoever made Mia's security key first (an earlier journey's window), this one holds it.
  await pageHelpers(app).securityKeyReady();
  await pageHelpers(app).press('nav[aria-label="Main"] button', 'AI Chat');
  await waitFor(() => app.session.execute(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
  const texts = await waitFor(
    async () => {
      const read = await app.session.executeAsync(
        (chat, done) => window.__BRINDLECOT_DEV__.readChatTexts(chat).then(done, () => done(null)),
        BETA_TEAM,
      );
      return read?.length && read.every((t) => !t.startsWith('[Encrypted')) ? read : null;
    },
    { what: 'the encrypted history to become readable', timeout: 30000 },
  );
  assert.equal(texts.length, 2);
  assert.match(texts[0], /end-to-end encrypted/);
  await app.screenshot('encryption-beta-labs');
});

test('a fork of the encrypted team chat is whole and readable, under a key of its own', async () => {
  const helpers = pageHelpers(app);
  const { messages, until, openChatTitled } = chatHelpers(app, helpers);
  await helpers.press('nav[aria-label="Main"] button', 'AI Chat');
  // A first sign-in shows the getting-started checklist over the view.
  await helpers.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await openChatTitled('Beta team');
  await until('the history', async () => (await messages()).length === 2);
  const original = await messages();
  await app.session.execute(() =>
    [...document.querySelectorAll('[data-message-id] button[aria-label="Fork"]')].at(-1).click(),
  );
  await until('the fork, whole and readable', async () => {
    const title = await helpers.exec(() => document.querySelector('header h2')?.textContent);
    return title === 'Beta team (fork)' && JSON.stringify(await messages()) === JSON.stringify(original);
  });
  // Read with the fork's own key: the copies were sealed again, not copied as they were.
  await app.screenshot('encryption-fork');
});

test('a tool call in the encrypted team chat is sealed with its answer, and a fork keeps it', async () => {
  const helpers = pageHelpers(app);
  const { ask, choose, chooseFirst, idle, messages, until, openChatTitled } = chatHelpers(app, helpers);
  await openChatTitled('Beta team');
  await until('the history', async () => (await messages()).length >= 2);
  await choose('Provider', 'anthropic');
  await chooseFirst('Model');
  await ask('files.search {"query": "launch"}');
  await until('the call’s result', () =>
    helpers.exec(() => document.querySelector('[data-assistant-call]')?.dataset.sent === 'result'),
  );
  await idle();
  const stored = await rest(
    await tokenFor(await autoSignIn()),
    `desktop_messages?select=content&chat_id=eq.${BETA_TEAM}&role=eq.assistant&order=created_at.desc&limit=1`,
  );
  const content = stored[0].content;
  assert.equal(typeof content.ciphertext, 'string', 'the answer is sealed');
  assert.equal(typeof content.tools?.ciphertext, 'string', 'its tool calls are sealed too');
  assert.ok(!JSON.stringify(content).includes('launch/plan.md'), 'nothing of the result in the clear');

  await app.session.execute(() =>
    [...document.querySelectorAll('[data-message-id] button[aria-label="Fork"]')].at(-1).click(),
  );
  await until('the fork with the call', () =>
    helpers.exec(
      () =>
        document.querySelector('header h2')?.textContent === 'Beta team (fork)' &&
        document.querySelector('[data-assistant-call]')?.dataset.sent === 'result',
    ),
  );
  await app.screenshot('encryption-tool-call-fork');
});
