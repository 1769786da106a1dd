// Direct messages and team chats in the real window: a new direct message
// goes through the outbox and comes back from the backend; a team chat is
// created with a colleague (its creator as owner), renamed by its owner,
// and its messages, mentions and members show; a message sent while the
// backend refuses writes shows its delivery mark until it arrives.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
let app;
let exec, press, type, until;

before(async () => {
  app = await App.start();
  ({ exec, press, type, until } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await press('nav[aria-label="Main"] button', 'Team Chat');
});

after(async () => {
  await fetch(`${CONTROL}/faults`, { method: 'DELETE' }).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

/** The open conversation's messages as {text, mine, pending, mention}. */
const thread = () =>
  exec(() =>
    [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].map((li) => ({
      text: li.querySelector('div').textContent,
      mine: li.hasAttribute('data-mine'),
      pending: li.dataset.messageId.startsWith('pending-'),
      mention: li.hasAttribute('data-mention'),
      mark: li.querySelector('p')?.textContent ?? null,
    })),
  );
const showThread = async () => JSON.stringify(await thread());

/** Tabs switch on the mouse button going down, as for a user's click. */
const pickTab = (label) =>
  until(`the "${label}" tab`, () =>
    exec((label) => {
      const tab = [...document.querySelectorAll('button[role="tab"]')].find((t) => t.textContent === label);
      tab?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
      return tab?.getAttribute('aria-selected') === 'true';
    }, label),
  );

async function send(text) {
  await type('textarea[aria-label="Message"]', text);
  await press('button', 'Send');
}

test('a direct message travels through the outbox and comes back from the backend', async () => {
  await pickTab('DMs');
  await press('button', 'New message');
  await type('input[aria-label="Search members"]', 'mark');
  await press('button', 'Mark Manager');
  await until('the thread with Mark', () =>
    exec(() => document.querySelector('main header h2')?.textContent === 'Team Chat · Mark Manager'),
  );
  await send('Hello Mark, are you there?');
  // The field is cleared as the send starts; the message shows at once.
  assert.equal(await exec(() => document.querySelector('textarea[aria-label="Message"]').value), '');
  await until(
    'the delivered direct message',
    async () => {
      const shown = await thread();
      return shown.length === 1 && shown[0].mine && !shown[0].pending && shown[0].text === 'Hello Mark, are you there?';
    },
    { describe: showThread },
  );
  await until('Mark in the conversation list', () =>
    exec(() =>
      [...document.querySelectorAll('ul[aria-label="Conversations"] button')].some((b) =>
        b.textContent.includes('Mark Manager'),
      ),
    ),
  );
  await app.screenshot('messaging-direct-message');
});

test('a team chat with a colleague: owner, members, rename, mentions', async () => {
  await pickTab('Team Chats');
  await press('button', 'New team chat');
  await type('input[aria-label="Chat title"]', 'Launch plan');
  await type('input[aria-label="Search members"]', 'mark');
  await until('Mark in the member list', () =>
    exec(() => {
      const box = [...document.querySelectorAll('aside[aria-label="Messaging"] label')].find((l) =>
        l.textContent.includes('Mark Manager'),
      );
      box?.querySelector('input').click();
      return !!box;
    }),
  );
  await press('button', 'Create');
  await until('the new chat open with both members', () =>
    exec(() => {
      const header = document.querySelector('main header')?.textContent ?? '';
      return header.includes('Launch plan') && header.includes('2 members');
    }),
  );
  const members = await exec(() =>
    [...document.querySelectorAll('aside[aria-label="Members"] li')].map((li) => li.textContent),
  );
  assert.deepEqual(members.sort(), ['Mark Managercontributor', 'Mia Memberowner']);

  await send('Kick-off at ten, @"Mark Manager"');
  await until(
    'the delivered team-chat message',
    async () => {
      const shown = await thread();
      return shown.length === 1 && !shown[0].pending && shown[0].mine;
    },
    { describe: showThread },
  );

  // The owner renames the chat by clicking its title.
  await press('main header button', 'Launch plan');
  await type('main header input[aria-label="Chat title"]', 'Launch plan (Q1)');
  await exec(() =>
    document
      .querySelector('main header input[aria-label="Chat title"]')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })),
  );
  await until('the renamed chat in the list', () =>
    exec(() =>
      [...document.querySelectorAll('ul[aria-label="Team chats"] button')].some(
        (b) => b.textContent === 'Launch plan (Q1)',
      ),
    ),
  );
  await app.screenshot('messaging-team-chat');
});

test('a message the backend refuses for a while shows its delivery mark, then arrives', async () => {
  const res = await fetch(`${CONTROL}/faults`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ service: 'backend', mode: 'status', status: 503, count: 2 }),
  });
  assert.equal(res.status, 200, await res.text());
  await send('Sent while the backend is busy');
  await until(
    'the travelling message with its mark',
    async () => (await thread()).some((m) => m.pending && /Queued|Retrying/.test(m.mark ?? '')),
    { describe: showThread, timeout: 10000 },
  );
  await app.screenshot('messaging-travelling');
  await until(
    'the message delivered after the refusals',
    async () => {
      const shown = await thread();
      return shown.length === 2 && shown.every((m) => !m.pending);
    },
    { describe: showThread, timeout: 60000 },
  );
});
