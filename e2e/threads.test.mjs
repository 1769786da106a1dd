// What people do in a conversation beyond writing, between two windows
// against one devstack: Mia (Acme member) and Mark (Acme manager) reply,
// edit and delete, react, see each other typing and that a message was
// read, send a file through the inspection gateway (cleaned of an address)
// and an image, and download them on the other side; with the realtime
// socket dropped by the devstack while Mark writes, Mia's thread shows all
// of it once the socket is back. In Beta Labs (end-to-end encrypted) a file
// Mia sends Bea is stored encrypted and reads whole in Bea's window.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, fault } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';
const BETA = '10000000-0000-4000-8000-00000000000b';
const MIA = '00000000-0000-4000-8000-000000000003';
const BEA = '00000000-0000-4000-8000-000000000005';
const BACKEND = 'http://127.0.0.1:8600';
let mia, mark, bea;
let saveDir;

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

function person(app) {
  const page = pageHelpers(app);
  const { exec, press, type, until } = page;
  const thread = () =>
    exec(() =>
      [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].map((li) => ({
        id: li.dataset.messageId,
        text: li.querySelector('[data-bubble]')?.textContent ?? '',
        mine: li.hasAttribute('data-mine'),
        edited: !!li.querySelector('[data-edited]'),
        deleted: !!li.querySelector('[data-deleted]'),
        quote: li.querySelector('[data-quote]')?.textContent ?? null,
        reactions: [...li.querySelectorAll('[data-reaction]')].map((r) => ({
          text: r.textContent.trim(),
          who: r.getAttribute('title'),
          mine: r.getAttribute('aria-pressed') === 'true',
        })),
        files: [...li.querySelectorAll('[data-file]')].map((f) => f.dataset.file),
        image: !!li.querySelector('img[data-image]'),
        seen: !!li.querySelector('[data-seen]'),
      })),
    );
  const showThread = async () => JSON.stringify(await thread());
  /** Clicks the control labelled `label` of the message whose text includes `text`. */
  const onMessage = (text, label) =>
    until(`"${label}" on "${text}"`, () =>
      exec(
        (text, label) => {
          const li = [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].find((l) =>
            l.querySelector('[data-bubble]')?.textContent.includes(text),
          );
          // The controls show for the message with the pointer or the focus.
          li?.focus();
          const button = li && [...li.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === label);
          button?.click();
          return !!button;
        },
        text,
        label,
      ),
    );
  return {
    app,
    ...page,
    thread,
    onMessage,
    untilThread: (what, check, timeout = 20000) =>
      until(what, async () => check(await thread()), { describe: showThread, timeout }),
    async send(text) {
      await type('textarea[aria-label="Message"]', text);
      await press('button', 'Send');
    },
    async openDm(partnerName) {
      await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
      await press('nav[aria-label="Main"] button', 'Team Chat');
      await page.openTab('DMs');
      await press('button', 'New message');
      await until(`${partnerName} in the picker`, () =>
        exec((name) => {
          const row = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
          row?.click();
          return !!row;
        }, partnerName),
      );
      await until('the thread', () => exec(() => !!document.querySelector('textarea[aria-label="Message"]')));
    },
  };
}

before(async () => {
  const settings = join(mkdtempSync(join(tmpdir(), 'messaging-features-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ keyring_persistent: 'false' }));
  process.env.BRINDLECOT_CONFIG = settings;
  // Downloads are written here without a dialog.
  saveDir = mkdtempSync(join(tmpdir(), 'downloads-'));
  process.env.BRINDLECOT_SAVE_DIR = saveDir;
  // Each in a session of their own (home, bus, keyring): nothing an earlier
  // journey left in the shared one reaches them.
  mia = person(await App.start({ as: 'mia.member@acme.example', separate: true }));
  mark = person(await App.start({ as: 'mark.manager@acme.example', separate: true }));
  await mia.switchAccount(ACME);
  await mia.openDm('Mark Manager');
  await mark.openDm('Mia Member');
});

after(async () => {
  await fault(null).catch(() => undefined);
  for (const p of [mia, mark, bea]) {
    await p?.app.quit().catch(() => undefined);
    await p?.app.stop();
  }
});

test('a draft stays in its conversation when Mia switches to another and back', async () => {
  const field = () => mia.exec(() => document.querySelector('textarea[aria-label="Message"]')?.value);
  await mia.type('textarea[aria-label="Message"]', 'Half a thought for Mark');
  await mia.openTab('Team Chats');
  await mia.until('the Acme team chat', () =>
    mia.exec(() => {
      const row = [...document.querySelectorAll('aside button')].find((b) => b.textContent.includes('Acme team'));
      row?.click();
      return !!row && !!document.querySelector('textarea[aria-label="Message"]');
    }),
  );
  assert.equal(await field(), '', 'the team chat has a draft of its own');
  await mia.type('textarea[aria-label="Message"]', 'For the team');
  await mia.openTab('DMs');
  await mia.until('the conversation with Mark', () =>
    mia.exec(() => {
      const row = [...document.querySelectorAll('ul[aria-label="Conversations"] button')].find((b) =>
        b.textContent.includes('Mark Manager'),
      );
      row?.click();
      return !!row;
    }),
  );
  await mia.until('the DM draft back', async () => (await field()) === 'Half a thought for Mark');
  await mia.type('textarea[aria-label="Message"]', '');
});

test('a reply, an edit and a deletion reach the other side live, each audited', async () => {
  await mark.send('Lunch at noon?');
  await mia.untilThread('Mark’s question', (t) => t.some((m) => m.text.includes('Lunch at noon?')));
  await mia.onMessage('Lunch at noon?', 'Reply');
  await mia.until('the reply bar', () => mia.exec(() => !!document.querySelector('[data-replying]')));
  await mia.send('Yes, noon works');
  await mark.untilThread('the reply with its quote', (t) =>
    t.some((m) => m.text === 'Yes, noon works' && m.quote?.includes('Lunch at noon?')),
  );

  await mia.onMessage('Yes, noon works', 'Edit message');
  await mia.type('[data-message-editor] textarea', 'Yes, 12:30 works');
  await mia.press('[data-message-editor] button', 'Save');
  await mark.untilThread('the edit', (t) => t.some((m) => m.text === 'Yes, 12:30 works' && m.edited));

  await mark.onMessage('Lunch at noon?', 'Delete message');
  await mark.press('[role="alertdialog"] button, [role="dialog"] button', 'Delete');
  await mia.untilThread('the deletion', (t) => t.some((m) => m.deleted) && !t.some((m) => m.text.includes('Lunch')));
  await mia.app.screenshot('messaging-reply-edit-delete');

  const audit = await rest(
    await tokenFor('olivia.owner@acme.example'),
    `audit_logs?select=event_type&account_id=eq.${ACME}&event_type=in.(dm.edited,dm.deleted)`,
  );
  assert.deepEqual(audit.map((a) => a.event_type).sort(), ['dm.deleted', 'dm.edited']);
});

test('reactions show who reacted, live, and can be taken back', async () => {
  await mark.onMessage('Yes, 12:30 works', 'React');
  await mark.press('[role="group"] button', 'React with 👍');
  await mia.untilThread('Mark’s reaction', (t) =>
    t.some((m) => m.reactions.some((r) => r.text === '👍 1' && r.who === 'Mark Manager')),
  );
  await mia.press('[data-reaction="👍"]', '👍 1');
  await mark.untilThread('two reactions', (t) => t.some((m) => m.reactions.some((r) => r.text === '👍 2')));
  await mia.app.screenshot('messaging-reactions');
  await mia.press('[data-reaction="👍"]', '👍 2');
  await mark.untilThread('Mia’s taken back', (t) =>
    t.some((m) => m.reactions.some((r) => r.text === '👍 1' && r.who === 'You' && r.mine)),
  );
});

test('typing shows on the other side, and "Seen" once the message is read', async () => {
  await mia.type('textarea[aria-label="Message"]', 'I am writing');
  await mark.until('Mia typing', () =>
    mark.exec(() => document.querySelector('[data-typing]')?.textContent === 'Mia Member is typing…'),
  );
  await mark.app.screenshot('messaging-typing');
  await mia.press('button', 'Send');
  await mark.until('the note gone once she sent', () =>
    mark.exec(() => document.querySelector('[data-typing]')?.textContent === ''),
  );
  await mia.untilThread('"Seen" under her message', (t) => t.at(-1)?.seen === true);
});

test('a file goes through the scan, and the other side downloads it and sees an image', async () => {
  await mia.chooseFile('Attach a file', 'notes.txt', 'Contact jane@press.example for the launch', 'text/plain');
  await mia.press('button', 'Send');
  await mark.untilThread('the file', (t) => t.some((m) => m.files.includes('notes.txt')));
  await mark.press('[data-file="notes.txt"] button', 'Download notes.txt');
  const saved = join(saveDir, 'notes.txt');
  await mark.until('the download', async () => {
    try {
      return readFileSync(saved, 'utf8').includes('Contact');
    } catch {
      return false;
    }
  });
  assert.equal(readFileSync(saved, 'utf8'), 'Contact [email removed] for the launch', 'the gateway cleaned it');

  await mia.exec((data) => {
    const input = document.querySelector('input[type="file"][aria-label="Attach a file"]');
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const files = new DataTransfer();
    files.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, PNG.toString('base64'));
  await mia.send('A picture');
  await mark.untilThread('the image shown', (t) => t.some((m) => m.text.includes('A picture') && m.image));
  await mark.app.screenshot('messaging-files');
});

test('messages sent while the socket is down all show once it is back', async () => {
  await fault({ service: 'realtime', mode: 'down' });
  try {
    for (const text of ['While you were away 1', 'While you were away 2', 'While you were away 3'])
      await mark.send(text);
    await mark.untilThread('Mark’s three delivered', (t) =>
      t.filter((m) => m.text.startsWith('While you were away') && !m.id.startsWith('pending-')).length === 3,
    );
  } finally {
    await fault(null);
  }
  await mia.untilThread(
    'all three on Mia’s side',
    (t) => t.filter((m) => m.text.startsWith('While you were away')).length === 3,
    40000,
  );
});

test('in a team chat too: an edit, a reaction and typing reach the other member', async () => {
  for (const p of [mia, mark]) {
    await p.openTab('Team Chats');
    await p.until('the Acme team chat', () =>
      p.exec(() => {
        const row = [...document.querySelectorAll('aside button')].find((b) => b.textContent.includes('Acme team'));
        row?.click();
        return !!row && !!document.querySelector('textarea[aria-label="Message"]');
      }),
    );
  }
  await mia.send('Team note');
  await mark.untilThread('the note', (t) => t.some((m) => m.text === 'Team note'));
  await mark.onMessage('Team note', 'React');
  await mark.press('[role="group"] button', 'React with 🎉');
  await mia.untilThread('the reaction', (t) => t.some((m) => m.reactions.some((r) => r.text === '🎉 1')));
  await mia.onMessage('Team note', 'Edit message');
  await mia.type('[data-message-editor] textarea', 'Team note, corrected');
  await mia.press('[data-message-editor] button', 'Save');
  await mark.untilThread('the edit', (t) => t.some((m) => m.text === 'Team note, corrected' && m.edited));
  await mark.type('textarea[aria-label="Message"]', 'on it');
  await mia.until('Mark typing', () =>
    mia.exec(() => document.querySelector('[data-typing]')?.textContent === 'Mark Manager is typing…'),
  );
  await mia.app.screenshot('team-chat-features');
});

test('in an encrypted account a file is stored encrypted and read whole on the other side', async () => {
  bea = person(await App.start({ as: 'bea.owner@beta.example', separate: true }));
  await bea.securityKeyReady({ demo: true });
  await mia.switchAccount(BETA);
  // This window of Mia's is new and none of hers is at hand: she starts over with a new key.
  await mia.securityKeyReady();
  await mia.openDm('Bea Owner');
  await bea.openDm('Mia Member');
  const body = 'Quarterly figures, for Bea only';
  await mia.chooseFile('Attach a file', 'figures.txt', body, 'text/plain');
  await mia.press('button', 'Send');
  await bea.untilThread('the file', (t) => t.some((m) => m.files.includes('figures.txt')), 40000);

  // What the bucket holds is not the file.
  const token = await tokenFor('mia.member@acme.example');
  const pair = [MIA, BEA].sort().join(':');
  const listed = await fetch(`${BACKEND}/storage/v1/object/list/desktop-files`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, apikey: 'devstack-anon-key', 'content-type': 'application/json' },
    body: JSON.stringify({ prefix: `conversations/dm/${pair}`, limit: 100 }),
  }).then((r) => r.json());
  assert.ok(listed.length >= 1, 'the file is under the conversation');
  const stored = await fetch(
    `${BACKEND}/storage/v1/object/desktop-files/conversations/dm/${pair}/${listed.at(-1).name}`,
    { headers: { authorization: `Bearer ${token}`, apikey: 'devstack-anon-key' } },
  ).then((r) => r.text());
  assert.ok(!stored.includes('Quarterly'), 'stored encrypted');

  await bea.press('[data-file="figures.txt"] button', 'Download figures.txt');
  const saved = join(saveDir, 'figures.txt');
  await bea.until('the download', async () => {
    try {
      return readFileSync(saved, 'utf8') === body;
    } catch {
      return false;
    }
  });
  await bea.app.screenshot('messaging-encrypted-file');
});
