// Searching everything from the palette (Ctrl+K) in the real window: Mia, in
// Beta Labs (end-to-end encrypted), writes in the encrypted team chat and
// to Bea; both are found from the palette while another view is open and
// open scrolled to the message with the words found marked. An edited
// message is found as it is now and a deleted one not at all; with the
// backend down, conversations read before open from the copy kept on this
// device ("Offline copy"); signing out wipes that copy.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, autoSignIn, fault } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { chatHelpers } from './lib/chat.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';
const BETA = '10000000-0000-4000-8000-00000000000b';
const BETA_TEAM = '40000000-0000-4000-8000-000000000004';
const MIA = '00000000-0000-4000-8000-000000000003';
const BEA = '00000000-0000-4000-8000-000000000005';
let app, page;

const thread = () =>
  page.exec(() =>
    [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].map((li) => ({
      id: li.dataset.messageId,
      text: li.querySelector('[data-bubble]')?.textContent ?? '',
      marked: li.hasAttribute('data-marked'),
    })),
  );

/** Opens the palette from wherever the window is, and types `text` into it. */
async function search(text) {
  const open = await page.exec(() => !!document.querySelector('[data-testid="palette"]'));
  if (!open) await page.exec(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true })));
  await page.until('the palette', () => page.exec(() => !!document.querySelector('[data-testid="palette"] input')));
  await page.type('[data-testid="palette"] input', text);
}

async function closePalette() {
  await page.exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await page.until('the palette closed', () => page.exec(() => !document.querySelector('[data-testid="palette"]')));
}

/** The message rows the palette shows: where each is and its snippet, the marked words in []. */
const messageRows = () =>
  page.exec(() =>
    [...document.querySelectorAll('[data-palette-row="message"]')].map((row) => ({
      place: row.querySelector('span')?.textContent ?? '',
      snippet: [...(row.querySelector('[data-snippet]')?.childNodes ?? [])]
        .map((n) => (n.nodeName === 'MARK' ? `[${n.textContent}]` : n.textContent))
        .join(''),
    })),
  );

/** Waits until the message search for what was typed has settled. */
const settled = () =>
  page.until('the message search', () =>
    page.exec(() => document.querySelector('[data-testid="palette"] [role="status"]')?.textContent !== 'Searching…'),
  );

/** Chooses the palette's message row whose snippet includes `text`, with Enter. */
async function chooseMessage(text) {
  await page.until(`a message hit with "${text}"`, async () =>
    (await messageRows()).some((r) => r.snippet.replace(/[[\]]/g, '').toLowerCase().includes(text.toLowerCase())),
  );
  await page.exec((text) => {
    const rows = [...document.querySelectorAll('[role="option"]')];
    const index = rows.findIndex(
      (r) => r.dataset.paletteRow === 'message' && r.textContent.toLowerCase().includes(text.toLowerCase()),
    );
    const input = document.querySelector('[data-testid="palette"] input');
    for (let i = 0; i < index; i++)
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
  }, text);
  await page.until('the hit chosen', () =>
    page.exec(
      (text) =>
        document.querySelector('[role="option"][aria-selected="true"]')?.textContent.toLowerCase().includes(text),
      text.toLowerCase(),
    ),
  );
  await page.exec(() =>
    document
      .querySelector('[data-testid="palette"] input')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })),
  );
}

/** The message with `text` is in the thread, marked, its words highlighted. */
const openedAt = (text) =>
  page.until(`the thread at "${text}"`, async () => {
    const shown = await thread();
    const hit = shown.find((m) => m.text.includes(text));
    const marked = await page.exec(() => (CSS.highlights?.get('search-hit')?.size ?? 0) > 0);
    return hit?.marked && marked;
  });

async function openConversation(tab, name) {
  await page.press('nav[aria-label="Main"] button', 'Team Chat');
  await page.openTab(tab);
  await page.until(`"${name}"`, () =>
    page.exec((name) => {
      // The row of that name itself, not "Beta team (fork)" an earlier journey made.
      const row = [...document.querySelectorAll('aside button, ul button')].find(
        (b) =>
          b.textContent.trim() === name ||
          [...b.querySelectorAll('span')].some((s) => s.textContent.trim() === name),
      );
      row?.click();
      return !!row && !!document.querySelector('textarea[aria-label="Message"]');
    }, name),
  );
}

async function send(text) {
  await page.type('textarea[aria-label="Message"]', text);
  await page.press('button', 'Send');
  await page.until(`"${text}" delivered`, async () => (await thread()).some((m) => m.text === text));
}

before(async () => {
  app = await App.start();
  page = pageHelpers(app);
  await page.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await page.switchAccount(BETA);
  // Whoever made Mia's security key first (an earlier journey's window), this one holds it.
  await page.securityKeyReady();
});

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

test('messages of an encrypted team chat and a direct message are found from the palette and open at the hit', async () => {
  await openConversation('Team Chats', 'Beta team');
  await page.until('the encrypted history read', async () =>
    (await thread()).some((m) => m.text.includes('end-to-end encrypted')),
  );
  await send('The aurora survey is ready for review');
  await openConversation('DMs', 'Bea Owner').catch(async () => {
    await page.press('button', 'New message');
    await page.press('button', 'Bea Owner');
  });
  await send('Quokka spotted near the pier');

  // What the backend holds is sealed; the words are only in this device's copy.
  const token = await tokenFor(await autoSignIn());
  const stored = await rest(
    token,
    `desktop_direct_messages?select=content&sender_id=eq.${MIA}&recipient_id=eq.${BEA}&order=created_at.desc&limit=1`,
  );
  assert.ok(!JSON.stringify(stored).includes('Quokka'), 'the direct message is sealed');
  const chat = await rest(token, `desktop_messages?select=content&chat_id=eq.${BETA_TEAM}&order=created_at.desc&limit=1`);
  assert.ok(!JSON.stringify(chat).includes('aurora'), 'the team-chat message is sealed');

  await page.press('nav[aria-label="Main"] button', 'Projects');
  await search('auror');
  // Found once the outbox has delivered it (it may still be on its way).
  await page.until('the hit', async () => {
    await settled();
    return (await messageRows()).length > 0;
  });
  assert.deepEqual(await messageRows(), [{ place: 'Beta team', snippet: 'The [aurora] survey is ready for review' }]);
  await app.screenshot('search-palette-encrypted-hit');
  await chooseMessage('aurora');
  await openedAt('The aurora survey');
  assert.equal(await page.exec(() => !!document.querySelector('[data-testid="palette"]')), false);
  await app.screenshot('search-opened-at-team-hit');

  await search('quokka pier');
  await chooseMessage('quokka');
  await openedAt('Quokka spotted');
  assert.ok(
    await page.exec(() => document.querySelector('main header h2')?.textContent.includes('Bea Owner')),
    'the conversation with Bea',
  );
  await app.screenshot('search-opened-at-dm-hit');
});

test('an edited message is found as it reads now, and a deleted one not at all', async () => {
  const onMessage = (text, label) =>
    page.until(`"${label}" on "${text}"`, () =>
      page.exec(
        (text, label) => {
          const li = [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].find((l) =>
            l.querySelector('[data-bubble]')?.textContent.includes(text),
          );
          li?.focus();
          const button = li && [...li.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === label);
          button?.click();
          return !!button;
        },
        text,
        label,
      ),
    );
  await onMessage('Quokka spotted', 'Edit message');
  await page.type('[data-message-editor] textarea', 'Wombat spotted near the pier');
  await page.press('[data-message-editor] button', 'Save');
  await page.until('the edit', async () => (await thread()).some((m) => m.text === 'Wombat spotted near the pier'));

  await search('quokka');
  await page.until('no hit for the old words', async () => {
    await settled();
    return (await messageRows()).length === 0;
  });
  await search('wombat');
  await page.until('the edited message found', async () =>
    JSON.stringify(await messageRows()).includes('[Wombat] spotted near the pier'),
  );
  await closePalette();

  await onMessage('Wombat spotted', 'Delete message');
  await page.press('[role="alertdialog"] button, [role="dialog"] button', 'Delete');
  await page.until('the deletion', async () => !(await thread()).some((m) => m.text.includes('Wombat')));
  await search('wombat');
  await page.until('no hit for the deleted message', async () => {
    await settled();
    return (await messageRows()).length === 0;
  });
  await app.screenshot('search-deleted-not-found');
  await closePalette();
});

test('with the backend down, conversations read before open from the copy on this device', async () => {
  await fault({ service: 'backend', mode: 'down' });
  // A minute after a conversation closes its messages leave memory: the next opening reads them anew.
  await page.press('nav[aria-label="Main"] button', 'Projects');
  await page.exec(() => window.__BRINDLECOT_DEV__.forgetReadMessages());
  await openConversation('Team Chats', 'Beta team');
  await page.until('the team chat from the copy', async () => {
    const shown = await thread();
    const badge = await page.exec(() => !!document.querySelector('[data-testid="offline-copy"]'));
    return badge && shown.some((m) => m.text === 'The aurora survey is ready for review');
  });
  await app.screenshot('search-offline-copy');
  // Search works offline too.
  await search('aurora');
  await page.until('the hit offline', async () => (await messageRows()).length === 1);
  await closePalette();
  await fault(null);
  await page.until('the backend’s messages again', () =>
    page.exec(() => !document.querySelector('[data-testid="offline-copy"]')),
  );
});

test('an AI chat of another account is found, and opens in its account at the answer', async () => {
  const chat = chatHelpers(app, page);
  await page.switchAccount(ACME);
  await page.press('nav[aria-label="Main"] button', 'AI Chat');
  await page.press('button', 'New chat');
  await page.until('the new chat', () => page.exec(() => !!document.querySelector('textarea[aria-label="Message"]')));
  await chat.choose('Provider', 'anthropic');
  await chat.chooseFirst('Model');
  await chat.ask('How should we plan the quarterly review?');
  await chat.until('the answer', async () =>
    (await chat.messages()).some(([role, text]) => role === 'assistant' && /Three things to keep in mind/.test(text)),
  );
  await chat.idle();
  await page.switchAccount(BETA);
  await page.press('nav[aria-label="Main"] button', 'Projects');
  await search('three things');
  await page.until('the answer found, in Acme', async () =>
    (await messageRows()).some((r) => /\[Three\] \[things\]/.test(r.snippet)),
  );
  await app.screenshot('search-palette-other-account');
  await chooseMessage('three things');
  await page.until('the answer in Acme, its words marked', () =>
    page.exec(
      () =>
        document.querySelector('main header h2')?.textContent === 'Plan the quarterly review' &&
        [...document.querySelectorAll('aside[aria-label="Chats"] li')].some((li) => li.textContent.includes('Acme team')) &&
        (CSS.highlights?.get('search-hit')?.size ?? 0) > 0,
    ),
  );
  await app.screenshot('search-opened-at-ai-answer');
});

test('signing out wipes the copy', async () => {
  await page.signOut();
  await page.signInAs(await autoSignIn());
  await page.press('nav[aria-label="Main"] button', 'Projects');
  await search('aurora');
  await settled();
  await page.until('the search settled with nothing found', async () => (await messageRows()).length === 0);
  assert.deepEqual(await messageRows(), []);
});
