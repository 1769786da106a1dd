// Direct messages, team chats and presence between two people, each in an
// app instance of their own (own home, session bus and keyring) against one
// devstack: Mia (Acme member) and Mark (Acme manager); in Beta Labs, an
// end-to-end encrypted account, Mia and Bea. Messages go through each
// sender's outbox and reach the other side in realtime; a message sent
// while the backend refuses writes shows its delivery mark until it
// arrives.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, TrayHost } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const MIA = '00000000-0000-4000-8000-000000000003';
const BEA = '00000000-0000-4000-8000-000000000005';
const ACME = '10000000-0000-4000-8000-00000000000a';
const BETA = '10000000-0000-4000-8000-00000000000b';
let tray, mia, mark;

/** The page helpers of one person's window, and what their views show. */
function person(app) {
  const page = pageHelpers(app);
  const { exec, press, type, until } = page;
  const thread = () =>
    exec(() =>
      [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].map((li) => ({
        text: li.querySelector('[data-bubble]').textContent,
        name: li.querySelector('[data-name]')?.textContent ?? null,
        mine: li.hasAttribute('data-mine'),
        pending: li.dataset.messageId.startsWith('pending-'),
        mention: li.hasAttribute('data-mention'),
        // The delivery mark under a travelling message (queued, retrying, failed).
        mark: li.querySelector('[data-delivery-mark]')?.textContent ?? null,
      })),
    );
  const showThread = async () => JSON.stringify(await thread());
  return {
    app,
    ...page,
    thread,
    /** Waits until the open conversation's messages satisfy `check`. */
    untilThread: (what, check, timeout = 20000) =>
      until(what, async () => check(await thread()), { describe: showThread, timeout }),
    header: () => exec(() => document.querySelector('main header')?.textContent ?? ''),
    pickTab: page.openTab,
    /** Clicks the row of `list` (an aria-label) whose text includes `text`. */
    openRow: (list, text) =>
      until(`"${text}" in ${list}`, () =>
        exec(
          (list, text) => {
            const row = [...document.querySelectorAll(`ul[aria-label="${list}"] button`)].find((b) =>
              b.textContent.includes(text),
            );
            row?.click();
            return !!row;
          },
          list,
          text,
        ),
      ),
    rowText: (list, text) =>
      exec(
        (list, text) =>
          [...document.querySelectorAll(`ul[aria-label="${list}"] button`)]
            .find((b) => b.textContent.includes(text))
            ?.textContent.trim() ?? null,
        list,
        text,
      ),
    /** Ticks a member in the new team chat form. */
    tickMember: (name) =>
      until(`${name} ticked`, () =>
        exec((name) => {
          const row = [...document.querySelectorAll('aside[aria-label="Messaging"] label')].find((l) =>
            l.textContent.includes(name),
          );
          row?.querySelector('input').click();
          return !!row;
        }, name),
      ),
    async send(text) {
      await type('textarea[aria-label="Message"]', text);
      await press('button', 'Send');
    },
    async openMessaging() {
      await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
      await press('nav[aria-label="Main"] button', 'Team Chat');
    },
  };
}

before(async () => {
  // Each instance keeps its sign-in to its own session keyring.
  const settings = join(mkdtempSync(join(tmpdir(), 'messaging-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ keyring_persistent: 'false' }));
  process.env.BRINDLECOT_CONFIG = settings;
  // Mia's desktop has a tray, so closing her window hides it.
  tray = await TrayHost.start();
  mia = person(await App.start({ as: 'mia.member@acme.example' }));
  mark = person(await App.start({ as: 'mark.manager@acme.example', separate: true }));
  // Earlier journeys may have left Mia's window on another account.
  await mia.switchAccount(ACME);
  await mia.openMessaging();
  await mark.openMessaging();
});

after(async () => {
  await fetch(`${CONTROL}/faults`, { method: 'DELETE' }).catch(() => undefined);
  for (const p of [mia, mark]) {
    await p?.app.quit().catch(() => undefined);
    await p?.app.stop().catch(() => undefined);
  }
  await tray?.stop();
});

test('a direct message each way arrives in realtime, unread until its thread is opened', async () => {
  await mia.pickTab('DMs');
  await mia.press('button', 'New message');
  await mia.type('input[aria-label="Search members"]', 'mark');
  await mia.press('button', 'Mark Manager');
  await mia.until('the thread with Mark', async () => (await mia.header()).startsWith('Team Chat · Mark Manager'));
  await mia.send('Hello Mark, are you there?');
  assert.equal(await mia.exec(() => document.querySelector('textarea[aria-label="Message"]').value), '');
  await mia.untilThread('Mia’s message delivered', (t) => t.length === 1 && t[0].mine && !t[0].pending);

  await mark.until('Mia’s conversation unread on Mark’s side', async () =>
    /Mia Member1$/.test((await mark.rowText('Conversations', 'Mia Member')) ?? ''),
  );
  await mark.app.screenshot('messaging-dm-unread');
  await mark.openRow('Conversations', 'Mia Member');
  await mark.untilThread(
    'Mia’s message on Mark’s side',
    (t) => t.length === 1 && !t[0].mine && t[0].text === 'Hello Mark, are you there?' && t[0].name === 'Mia Member',
  );
  await mark.until('the conversation read', async () => (await mark.rowText('Conversations', 'Mia Member')) === 'Mia Member');

  await mark.send('Yes, hi Mia!');
  await mia.untilThread('Mark’s answer on Mia’s side', (t) => t.length === 2 && t[1].text === 'Yes, hi Mia!' && !t[1].mine);
  await mia.app.screenshot('messaging-dm');
  // The realtime connection counts as the IM channel's.
  await mia.until('the IM indicator online', () =>
    mia.exec(() => /IM\s*Online/.test(document.querySelector('footer')?.textContent ?? document.body.textContent)),
  );
});

test('presence: Mark sees Mia online, away while her window is hidden, and back', async () => {
  // The header also carries the badge of the conversation's protection.
  await mark.until('Mia online', async () => (await mark.header()).includes('Online'));
  await mia.app.call('shell:window_close');
  await mark.until('Mia away', async () => (await mark.header()).includes('Away'));
  await mark.app.screenshot('messaging-presence-away');
  await mia.app.call('shell:automation_tray_item', { id: 'open_app' });
  await mark.until('Mia online again', async () => (await mark.header()).includes('Online'));
});

test('a team chat with both: owner and members, messages both ways, a mention', async () => {
  await mia.pickTab('Team Chats');
  await mia.press('button', 'New team chat');
  await mia.type('input[aria-label="Chat title"]', 'Launch plan');
  await mia.type('input[aria-label="Search members"]', 'mark');
  await mia.tickMember('Mark Manager');
  await mia.press('button', 'Create');
  await mia.until('the new chat with both members', async () => {
    const header = await mia.header();
    return header.includes('Launch plan') && header.includes('2 members');
  });
  const members = await mia.exec(() =>
    [...document.querySelectorAll('aside[aria-label="Members"] li')].map((li) => li.textContent),
  );
  assert.deepEqual(members.sort(), ['Mark Managercontributor', 'Mia Memberowner']);
  await mia.send('Kick-off at ten.');
  await mia.untilThread('Mia’s chat message delivered', (t) => t.length === 1 && !t[0].pending);

  await mark.pickTab('Team Chats');
  await mark.openRow('Team chats', 'Launch plan');
  await mark.untilThread('Mia’s chat message on Mark’s side', (t) => t.length === 1 && t[0].name === 'Mia Member');
  assert.equal(await mark.exec(() => !!document.querySelector('main header button[title="Rename"]')), false);
  await mark.send('Works for me, @"Mia Member".');
  await mia.untilThread(
    'Mark’s mention on Mia’s side',
    (t) => t.length === 2 && t[1].name === 'Mark Manager' && t[1].mention,
  );
  await mia.app.screenshot('messaging-team-chat');

  // The owner renames the chat by clicking its title.
  await mia.press('main header button', 'Launch plan');
  await mia.type('main header input[aria-label="Chat title"]', 'Launch plan (Q1)');
  await mia.exec(() =>
    document
      .querySelector('main header input[aria-label="Chat title"]')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })),
  );
  // Mark's window has the focus, so Mia's row may still count his message.
  await mia.until('the renamed chat in the list', async () =>
    /^Launch plan \(Q1\)\d*$/.test((await mia.rowText('Team chats', 'Launch plan')) ?? ''),
  );
});

test('a message the backend refuses shows its delivery mark, and arrives once it is back', async () => {
  const res = await fetch(`${CONTROL}/faults`, {
    method: 'POST',
    body: JSON.stringify({ service: 'backend', mode: 'status', status: 503 }),
  });
  assert.equal(res.status, 200, await res.text());
  let shown;
  try {
    await mia.send('Sent while the backend is busy');
    await mia.untilThread('the travelling message with its mark', (t) => {
      shown = t.find((m) => m.pending)?.mark;
      return /Queued|Retrying/.test(shown ?? '');
    });
    await mia.app.screenshot('messaging-travelling');
  } finally {
    await fetch(`${CONTROL}/faults`, { method: 'DELETE' });
  }
  // Delivered by itself once the backend takes it again: a short outage
  // neither fails the message nor asks the user to retry it.
  await mia.untilThread(
    'the message delivered',
    (t) => {
      assert.ok(!t.some((m) => m.pending && m.mark?.startsWith('Failed')), 'an outage fails nothing');
      return t.length === 3 && t.every((m) => !m.pending);
    },
    60000,
  );
  await mark.untilThread('the late message on Mark’s side', (t) => t.at(-1)?.text === 'Sent while the backend is busy');
});

test('a message queued while the backend refuses survives a restart of the app and is delivered once', async () => {
  const text = 'Queued across a restart';
  // Only the team chat's writes are refused: the app signs in again and reads as usual.
  const res = await fetch(`${CONTROL}/faults`, {
    method: 'POST',
    body: JSON.stringify({
      service: 'backend',
      mode: 'status',
      status: 503,
      method: 'POST',
      path: '/rest/v1/desktop_messages',
    }),
  });
  assert.equal(res.status, 200, await res.text());
  try {
    await mia.send(text);
    await mia.untilThread('the message queued', (t) => t.some((m) => m.pending && m.text === text));
    await mia.app.quit();
    await mia.app.stop();
    mia = person(await App.start({ as: 'mia.member@acme.example' }));
    await mia.switchAccount(ACME);
    await mia.openMessaging();
    await mia.pickTab('Team Chats');
    await mia.openRow('Team chats', 'Launch plan (Q1)');
    await mia.untilThread('the queued message back in its thread under its mark', (t) =>
      t.some((m) => m.pending && m.text === text && /Queued|Retrying|Waiting/.test(m.mark ?? '')),
    );
    await mia.app.screenshot('messaging-queued-after-restart');
  } finally {
    await fetch(`${CONTROL}/faults`, { method: 'DELETE' });
  }
  await mia.untilThread(
    'the message delivered once',
    (t) => t.filter((m) => m.text === text).length === 1 && t.every((m) => !m.pending),
    60000,
  );
  await mark.untilThread('the message once on Mark’s side', (t) => t.at(-1)?.text === text);
  assert.equal((await mark.thread()).filter((m) => m.text === text).length, 1);
});

/** What the backend holds for `match` in `table`, read in `who`'s window. */
const stored = (who, table, match) =>
  who.app.session.executeAsync(
    (table, match, done) =>
      window.__BRINDLECOT_DEV__.storedContents(table, match).then(done, (e) => done(String(e))),
    table,
    match,
  );

/** A direct message and a team-chat message each way between Mia and Bea. */
async function exchange(bea, { dm, chat }) {
  await mia.pickTab('DMs');
  await mia.openRow('Conversations', 'Bea Owner').catch(async () => {
    await mia.press('button', 'New message');
    await mia.type('input[aria-label="Search members"]', 'bea');
    await mia.press('button', 'Bea Owner');
  });
  await mia.send(`${dm} from Mia`);
  await mia.untilThread('Mia’s sealed message delivered and read back', (t) =>
    t.some((m) => !m.pending && m.text === `${dm} from Mia`),
  );
  await bea.pickTab('DMs');
  await bea.openRow('Conversations', 'Mia Member');
  await bea.untilThread('Mia’s sealed message read by Bea', (t) => t.at(-1)?.text === `${dm} from Mia`);
  await bea.send(`${dm} from Bea`);
  await mia.untilThread('Bea’s sealed message read by Mia', (t) => t.at(-1)?.text === `${dm} from Bea`);

  await bea.pickTab('Team Chats');
  await bea.openRow('Team chats', 'Sealed plans');
  await bea.send(`${chat} from Bea`);
  await bea.untilThread('Bea’s chat message delivered', (t) => t.some((m) => !m.pending && m.text === `${chat} from Bea`));
  await mia.pickTab('Team Chats');
  await mia.openRow('Team chats', 'Sealed plans');
  await mia.untilThread('Bea’s chat message read by Mia', (t) => t.at(-1)?.text === `${chat} from Bea`);
  await mia.send(`${chat} from Mia`);
  await bea.untilThread('Mia’s chat message read by Bea', (t) => t.at(-1)?.text === `${chat} from Mia`);
}

test('in the encrypted modes both sides read what the backend holds only sealed', async () => {
  const bea = person(await App.start({ as: 'bea.owner@beta.example', separate: true }));
  try {
    // A new device of Bea's: her desktop (the devstack's) links it with the code it shows.
    await bea.securityKeyReady({ demo: true });
    await mia.switchAccount(BETA);
    // Whoever made Mia's security key first (an earlier journey's window), this one holds it.
    await mia.securityKeyReady();
    await mia.openMessaging();
    await bea.openMessaging();
    // Bea's team chat with Mia: its key goes to both people's devices.
    await bea.pickTab('Team Chats');
    await bea.press('button', 'New team chat');
    await bea.type('input[aria-label="Chat title"]', 'Sealed plans');
    await bea.tickMember('Mia Member');
    await bea.press('button', 'Create');
    await bea.until('the new chat open', async () => (await bea.header()).includes('Sealed plans'));

    await exchange(bea, { dm: 'Mode 2 hello', chat: 'Mode 2 plan' });
    const dms2 = await stored(mia, 'desktop_direct_messages', { sender_id: MIA, recipient_id: BEA });
    assert.ok(Array.isArray(dms2) && dms2.length === 1, JSON.stringify(dms2));
    assert.doesNotMatch(JSON.stringify(dms2), /Mode 2|plaintext/);
    assert.ok(!('__compliance__' in dms2[0]), 'no compliance copy in mode 2');
    await bea.app.screenshot('messaging-encrypted');

    // Mode 3: the owner records a compliance key and switches the account.
    const switched = await bea.app.session.executeAsync(
      (account, done) => window.__BRINDLECOT_DEV__.enterComplianceMode(account).then(() => done(true), (e) => done(String(e))),
      BETA,
    );
    assert.equal(switched, true);
    await exchange(bea, { dm: 'Mode 3 hello', chat: 'Mode 3 plan' });
    const dms3 = await stored(mia, 'desktop_direct_messages', { sender_id: MIA, recipient_id: BEA });
    assert.equal(dms3.length, 2);
    const latest = dms3.find((c) => '__compliance__' in c);
    assert.ok(latest, 'mode 3 seals a copy for the compliance key');
    assert.doesNotMatch(JSON.stringify(dms3), /Mode 3|plaintext/);
    const chatRows = await stored(bea, 'desktop_messages', {});
    const sealedChat = chatRows.filter((c) => c && typeof c === 'object' && 'ciphertext' in c);
    assert.ok(sealedChat.length >= 4, `the four chat messages are sealed: ${JSON.stringify(chatRows).slice(0, 300)}`);
    assert.doesNotMatch(JSON.stringify(chatRows), /Mode [23] plan/);
  } finally {
    await bea.app.quit().catch(() => undefined);
    await bea.app.stop().catch(() => undefined);
  }
});
