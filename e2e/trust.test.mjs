// Who can be believed in an end-to-end encrypted account, between two
// windows in Beta Labs: Bea's new device is linked with the code it shows
// (her desktop, the devstack's, takes the code) and reads the team chat's
// history; a device planted in Mia's name straight into the backend gets
// neither a chat key nor a copy of a direct message; Mia and Bea compare
// the safety number and see each other verified; a message planted in
// Bea's name without her device's signature shows "Unverified sender"; and
// when the backend swaps Bea's security key Mia's window says so and holds
// her messages to Bea back. Mia, removed from a chat of Bea's, cannot read
// what is sent there after (a new version of its key), and still reads
// what came before. A recovery file Bea saves restores her key on a new
// device of hers, and Mia's window says Bea added a device.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { chatHelpers } from './lib/chat.mjs';
import { pageHelpers } from './lib/page.mjs';

const BETA = '10000000-0000-4000-8000-00000000000b';
const BETA_TEAM = '40000000-0000-4000-8000-000000000004';
const MIA = '00000000-0000-4000-8000-000000000003';
const BEA = '00000000-0000-4000-8000-000000000005';
const BACKEND = 'http://127.0.0.1:8600';
let mia, bea;

/** Writes to the backend with `email`'s token, as a server (or a member's own client) could. */
async function write(email, method, path, body) {
  const res = await fetch(`${BACKEND}/rest/v1/${path}`, {
    method,
    headers: {
      authorization: `Bearer ${await tokenFor(email)}`,
      apikey: 'devstack-anon-key',
      'content-type': 'application/json',
      prefer: 'return=representation',
    },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

function person(app) {
  const page = pageHelpers(app);
  const { exec, press, until } = page;
  const thread = () =>
    exec(() =>
      [...document.querySelectorAll('[data-testid="thread"] li[data-message-id]')].map((li) => ({
        text: li.querySelector('[data-bubble]')?.textContent ?? '',
        unverified: !!li.querySelector('[data-unverified]'),
      })),
    );
  return {
    app,
    ...page,
    thread,
    untilThread: (what, check, timeout = 20000) => until(what, async () => check(await thread()), { timeout }),
    async send(text) {
      await page.type('textarea[aria-label="Message"]', text);
      await press('button', 'Send');
    },
    async openDm(partnerName) {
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
    /** The error the composer shows, or null. */
    sendError: () => exec(() => document.querySelector('[data-send-error]')?.textContent ?? null),
  };
}

before(async () => {
  const settings = join(mkdtempSync(join(tmpdir(), 'trust-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ keyring_persistent: 'false' }));
  process.env.BRINDLECOT_CONFIG = settings;
  // Files are saved here without a dialog.
  process.env.BRINDLECOT_SAVE_DIR = mkdtempSync(join(tmpdir(), 'trust-saved-'));
  mia = person(await App.start({ as: 'mia.member@acme.example', separate: true }));
  bea = person(await App.start({ as: 'bea.owner@beta.example', separate: true }));
  for (const p of [mia, bea]) {
    await p.until('the onboarding closed', () =>
      p.exec(() => {
        document.querySelector('button[aria-label="Close onboarding"]')?.click();
        return !document.querySelector('button[aria-label="Close onboarding"]');
      }),
    );
  }
  await mia.switchAccount(BETA);
  await mia.securityKeyReady();
});

after(async () => {
  for (const p of [mia, bea]) {
    await p?.app.quit().catch(() => undefined);
    await p?.app.stop();
  }
});

test('a new device of Bea’s is linked with its code and reads the encrypted history, signed', async () => {
  await bea.securityKeyReady({ demo: true });
  await bea.app.screenshot('trust-linked');
  await bea.press('nav[aria-label="Main"] button', 'Team Chat');
  await bea.openTab('Team Chats');
  await bea.until('the Beta team chat', () =>
    bea.exec(() => {
      const row = [...document.querySelectorAll('ul[aria-label="Team chats"] button')].find((b) =>
        b.textContent.startsWith('Beta team'),
      );
      row?.click();
      return !!row;
    }),
  );
  await bea.untilThread('the history read, every sender believed', (t) =>
    t.length >= 2 && t.every((m) => !m.text.startsWith('[Encrypted') && !m.unverified),
  40000);
});

test('a device planted in Mia’s name gets no chat key and no copy of a message', async () => {
  await write('mia.member@acme.example', 'POST', 'desktop_user_device_keys', {
    account_id: BETA,
    user_id: MIA,
    device_id: 'planted-device',
    public_key: JSON.stringify({
      kty: 'EC',
      crv: 'P-256',
      x: 'ya19OOK7pYgO3V9ZvWap60pKzMncaS_NfCDDZ7qm2m0',
      y: 'ciuHhgGiW9OBpJ5vyLX_YZiSxYQ15s_07WgqB1QJwBc',
    }),
    key_fingerprint: 'sha256:planted',
    platform: 'Linux',
  });
  await bea.openDm('Mia Member');
  await mia.openDm('Bea Owner');
  await bea.send('Only for Mia’s own devices');
  await mia.untilThread('Bea’s message read by Mia', (t) => t.at(-1)?.text === 'Only for Mia’s own devices');
  const token = await tokenFor('mia.member@acme.example');
  const [dm] = await rest(token, `desktop_direct_messages?sender_id=eq.${BEA}&select=content&order=created_at.desc&limit=1`);
  assert.ok(dm && !('planted-device' in dm.content), 'no copy for the planted device');
  assert.ok(dm.content.sig, 'the message carries its device’s signature');
  const envelopes = await rest(token, `desktop_chat_group_keys?device_id=eq.planted-device&select=chat_id`);
  assert.deepEqual(envelopes, [], 'no chat key for the planted device');
});

test('Mia and Bea compare the same safety number and see each other verified', async () => {
  const numbers = [];
  for (const p of [mia, bea]) {
    await p.press('main header button', 'Verify');
    await p.until('the safety number', () => p.exec(() => !!document.querySelector('[data-safety-number]')));
    numbers.push(await p.exec(() => document.querySelector('[data-safety-number]').textContent));
  }
  assert.match(numbers[0], /^(\d{5} ){11}\d{5}$/);
  assert.equal(numbers[0], numbers[1], 'both sides see the same number');
  await mia.app.screenshot('trust-safety-number');
  for (const p of [mia, bea]) {
    await p.press('[role="dialog"] button', 'They match');
    await p.until('the verified mark', () => p.exec(() => !!document.querySelector('main header [data-verified]')));
  }
  await mia.app.screenshot('trust-verified');
});

test('a message planted in Bea’s name without her signature shows "Unverified sender"', async () => {
  const token = await tokenFor('mia.member@acme.example');
  const [signed] = await rest(token, `desktop_direct_messages?sender_id=eq.${BEA}&select=content&order=created_at.desc&limit=1`);
  const { sig: _dropped, ...unsigned } = signed.content;
  // Bea's real copy, stored again without its signature: who sent it now rests on the server alone.
  await write('bea.owner@beta.example', 'POST', 'desktop_direct_messages', {
    sender_id: BEA,
    recipient_id: MIA,
    content: unsigned,
  });
  // And the signed one stored a second time.
  await write('bea.owner@beta.example', 'POST', 'desktop_direct_messages', {
    sender_id: BEA,
    recipient_id: MIA,
    content: signed.content,
  });
  await mia.untilThread('the planted copies marked, the real one not', (t) => {
    const copies = t.filter((m) => m.text === 'Only for Mia’s own devices');
    return copies.length === 3 && !copies[0].unverified && copies[1].unverified && copies[2].unverified;
  });
  await mia.app.screenshot('trust-unverified-sender');
});

test('a member removed from a chat cannot read what is sent after, and still reads what came before', async () => {
  await bea.press('nav[aria-label="Main"] button', 'Team Chat');
  await bea.openTab('Team Chats');
  await bea.press('button', 'New team chat');
  await bea.type('input[aria-label="Chat title"]', 'Rotation plans');
  await bea.type('input[aria-label="Search members"]', 'mia');
  await bea.until('Mia ticked', () =>
    bea.exec(() => {
      const row = [...document.querySelectorAll('aside[aria-label="Messaging"] label')].find((l) =>
        l.textContent.includes('Mia Member'),
      );
      row?.querySelector('input').click();
      return !!row;
    }),
  );
  await bea.press('button', 'Create');
  await bea.until('the new chat open', () =>
    bea.exec(() => document.querySelector('main header')?.textContent.includes('Rotation plans')),
  );
  // The members panel carries the mark of a member Bea verified (above).
  await bea.until('Mia marked verified among the members', () =>
    bea.exec(() => !!document.querySelector('aside[aria-label="Members"] [data-verified]')),
  );
  await bea.app.screenshot('trust-members-verified');
  await bea.send('Before Mia left');
  await bea.untilThread('delivered', (t) => t.some((m) => m.text === 'Before Mia left'));
  const beaToken = await tokenFor('bea.owner@beta.example');
  const [chat] = await rest(beaToken, `desktop_chats?title=eq.Rotation%20plans&select=id`);
  const readInMia = (content) =>
    mia.app.session.executeAsync(
      (content, chatId, done) => window.__BRINDLECOT_DEV__.readContent(content, chatId).then(done, (e) => done(String(e))),
      content,
      chat.id,
    );
  const contents = async () =>
    (await rest(beaToken, `desktop_messages?chat_id=eq.${chat.id}&select=content&order=created_at`)).map((r) => r.content);
  let before;
  await bea.until('the message stored', async () => ([before] = await contents()).length > 0);
  await mia.until('Mia reads the chat', async () => (await readInMia(before)) === 'Before Mia left', {
    timeout: 30000,
    describe: async () => JSON.stringify({ read: await readInMia(before), before }),
  });

  // Bea removes Mia; what she sends next is under a new key.
  await write('bea.owner@beta.example', 'DELETE', `desktop_chat_members?chat_id=eq.${chat.id}&user_id=eq.${MIA}`);
  await bea.send('After Mia left');
  let after;
  await bea.until('the message stored', async () => !!(after = (await contents())[1]), {
    describe: () => bea.exec(() => document.querySelector('main')?.innerText.slice(0, 600)),
  });
  assert.equal(after.kv, 1, 'a new version of the chat key');
  // What a leak of the backend would hand Mia: the new message stays sealed, the old one reads.
  assert.match(await readInMia(after), /^\[Encrypted/);
  assert.equal(await readInMia(before), 'Before Mia left');
});

test('a recovery file saved on one device restores the security key on a new one', async () => {
  // Bea's linked window saves the file (the save dialog answers by itself here).
  await bea.press('nav[aria-label="Main"] button', 'Settings');
  await bea.press('#settings-security button', 'Save a recovery file');
  await bea.type('#settings-security input[aria-label="Passphrase"]', 'correct horse battery');
  await bea.type('#settings-security input[aria-label="Passphrase again"]', 'correct horse battery');
  await bea.press('#settings-security [data-recovery-save] button', 'Save a recovery file');
  let saved = null;
  await bea.until('the file saved', async () => {
    const note = await bea.exec(() => document.querySelector('#settings-security [role="status"]')?.textContent ?? '');
    saved = /Recovery file saved: (.+)$/.exec(note)?.[1] ?? null;
    return saved;
  });
  const text = readFileSync(saved, 'utf8');
  assert.doesNotMatch(text, /"d"/, 'the key is sealed in the file');

  // Mia writes to Bea: her window knows Bea's devices from then on.
  await mia.send('Before your new device');
  await mia.untilThread('sent', (t) => t.some((m) => m.text === 'Before your new device'));

  // A new device of Bea's, nothing at hand to link it: the file restores her key.
  const fresh = person(await App.start({ as: 'bea.owner@beta.example', separate: true }));
  try {
    await fresh.until('the onboarding closed', () =>
      fresh.exec(() => {
        document.querySelector('button[aria-label="Close onboarding"]')?.click();
        return !document.querySelector('button[aria-label="Close onboarding"]');
      }),
    );
    await fresh.press('nav[aria-label="Main"] button', 'Settings');
    await fresh.until('the link code', fresh.linkCode, { timeout: 30000 });
    await fresh.chooseFile('Recovery file', 'security-key-recovery.json', text, 'application/json');
    await fresh.type('#settings-security [data-recovery-restore] input[aria-label="Passphrase"]', 'wrong passphrase!');
    await fresh.press('#settings-security button', 'Restore');
    await fresh.until('the wrong passphrase said', () =>
      fresh.exec(() => document.querySelector('#settings-security [role="alert"]')?.textContent.includes('does not open')),
    );
    await fresh.type('#settings-security [data-recovery-restore] input[aria-label="Passphrase"]', 'correct horse battery');
    await fresh.press('#settings-security button', 'Restore');
    await fresh.until('the key restored', async () => !(await fresh.linkCode()), { timeout: 30000 });
    await fresh.app.screenshot('trust-restored');
    await fresh.press('nav[aria-label="Main"] button', 'Team Chat');
    await fresh.openTab('Team Chats');
    await fresh.until('the Beta team chat', () =>
      fresh.exec(() => {
        const row = [...document.querySelectorAll('ul[aria-label="Team chats"] button')].find((b) =>
          b.textContent.startsWith('Beta team'),
        );
        row?.click();
        return !!row;
      }),
    );
    await fresh.untilThread('the history read on the restored device', (t) =>
      t.length >= 2 && t.every((m) => !m.text.startsWith('[Encrypted') && !m.unverified),
    40000);
    // Mia's next message goes to the new device too, and her window says Bea added it.
    await mia.send('After your new device');
    await mia.until('the new device noticed', () =>
      mia.exec(() => document.querySelector('[data-new-device]')?.textContent.includes('Bea Owner added a new device')),
    );
    await mia.app.screenshot('trust-new-device');
  } finally {
    await fresh.app.quit().catch(() => undefined);
    await fresh.app.stop();
  }
});

test('an AI answer in the encrypted team chat is signed by the device that wrote it; a turn claiming Bea signed it shows "Unverified sender"', async () => {
  const chat = chatHelpers(mia.app, mia);
  await mia.press('nav[aria-label="Main"] button', 'AI Chat');
  await chat.openChatTitled('Beta team');
  await chat.choose('Provider', 'anthropic');
  await chat.chooseFirst('Model');
  await chat.ask('Which day is the launch?');
  await chat.idle();
  const token = await tokenFor('mia.member@acme.example');
  let answer = null;
  await mia.until('the answer stored', async () => {
    [answer] = await rest(
      token,
      `desktop_messages?chat_id=eq.${BETA_TEAM}&role=eq.assistant&select=id,content,reply_to&order=created_at.desc&limit=1`,
    );
    return answer?.content?.signer === MIA;
  });
  assert.ok(answer.content.sig, 'signed by the device that wrote it');
  // The answer's content stored again as a turn that names Bea as its signer: her device never signed it.
  const [planted] = await write('mia.member@acme.example', 'POST', 'desktop_messages', {
    chat_id: BETA_TEAM,
    sender_id: MIA,
    role: 'user',
    content: { ...answer.content, signer: BEA },
  });
  /** Whether the turn with `id` is on screen, and marked. */
  const mark = (id) =>
    mia.exec((id) => {
      const turn = document.querySelector(`[data-message-id="${id}"]`);
      return turn ? !!turn.querySelector('[data-unverified]') : null;
    }, id);
  await mia.until('the claimed copy marked', async () => (await mark(planted.id)) === true, {
    describe: async () => `planted ${await mark(planted.id)}, answer ${await mark(answer.id)}`,
  });
  await mia.app.screenshot('trust-ai-answer-unverified');
  await mia.openDm('Bea Owner');
});

test('when the backend swaps Bea’s security key, Mia’s window warns and holds messages to her back', async () => {
  await write('bea.owner@beta.example', 'PATCH', `desktop_identity_keys?user_id=eq.${BEA}`, {
    public_key: JSON.stringify({
      kty: 'EC',
      crv: 'P-256',
      x: '7ItiAJGpsvT2iJ78Z_wZ41a5heyAlKaj4XsS5Vj0CV4',
      y: 'QXdDT11vqm6uaWmLKRx7wlPSR5572CaqquqxiHP1okA',
    }),
    key_fingerprint: `sha256:${'ab'.repeat(32)}`,
  });
  await mia.until('the key change notice', () =>
    mia.exec(() => document.querySelector('[data-key-changed]')?.textContent.includes('Bea Owner’s security key changed')),
  );
  await mia.app.screenshot('trust-key-changed');
  await mia.send('Are you still you?');
  await mia.until('the message held back', async () => /paused until you accept/.test((await mia.sendError()) ?? ''));
  const text = await mia.exec(() => document.querySelector('textarea[aria-label="Message"]').value);
  assert.equal(text, 'Are you still you?', 'the text stays in the field');

  // The team chat she is in waits too, saying for whom.
  await mia.openTab('Team Chats');
  await mia.until('the Beta team chat', () =>
    mia.exec(() => {
      const row = [...document.querySelectorAll('aside button')].find((b) =>
        [...b.querySelectorAll('span')].some((s) => s.textContent.trim() === 'Beta team'),
      );
      row?.click();
      return !!row && document.querySelector('main header')?.textContent.includes('Beta team');
    }),
  );
  await mia.send('Is everyone still here?');
  await mia.until('the team message held back', async () =>
    /Messages to Bea Owner are paused until you accept/.test((await mia.sendError()) ?? ''),
  );
  await mia.app.screenshot('trust-key-changed-team');
});
