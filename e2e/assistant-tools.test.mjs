// The assistant uses the hub's tools in the real window: it calls a tool a
// question names and answers from the result (in both provider forms); a
// warned result goes to the model only when Mia lets it, and she declines;
// a blocked call gives the model only the block; a call held for oversight
// waits until Olivia, an owner, approves it in her own window, and the
// answer goes on; after a reload the cards are there as stored; the audit
// log names the assistant; the chat's switch turns tools off, and so does
// Olivia for the whole account in the console.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, recordedRequests } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { chatHelpers } from './lib/chat.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';

let mia, olivia;

function person(app) {
  const page = pageHelpers(app);
  return { app, ...page, ...chatHelpers(app, page) };
}

before(async () => {
  // Each instance keeps its sign-in to its own session keyring.
  const settings = join(mkdtempSync(join(tmpdir(), 'assistant-tools-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ keyring_persistent: 'false' }));
  process.env.BRINDLECOT_CONFIG = settings;
  mia = person(await App.start({ as: 'mia.member@acme.example' }));
  await mia.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await mia.switchAccount(ACME);
  await mia.press('nav[aria-label="Main"] button', 'AI Chat');
});

after(async () => {
  for (const p of [mia, olivia]) {
    await p?.app.quit().catch(() => undefined);
    await p?.app.stop();
  }
});

/** The assistant's cards in the open chat: their state and text. */
const cards = (p) =>
  p.exec(() =>
    [...document.querySelectorAll('[data-assistant-call]')].map((c) => ({
      id: c.dataset.toolCall,
      phase: c.dataset.phase,
      sent: c.dataset.sent ?? null,
      text: c.textContent,
    })),
  );

const lastCard = async (p) => (await cards(p)).at(-1);

/** The requests the gateway received, oldest first. */
const gatewayRequests = async () => (await recordedRequests()).filter((r) => r.service === 'gateway');

/** The last of `sent` that told the model what its calls gave (a title request may follow it). */
const withResults = (sent) => sent.filter((r) => toolResults(r).length).at(-1);

/** The tool results the model was sent in a request, as text, in either form. */
function toolResults(request) {
  return request.messages.flatMap((m) => {
    if (m.role === 'tool') return [m.content];
    if (!Array.isArray(m.content)) return [];
    return m.content.filter((p) => p.type === 'tool_result').map((p) => p.content);
  });
}

/** Asks, and waits for a card of the answer (one not on screen before) to reach `state`. */
async function askAndSettle(p, question, state) {
  const before = new Set((await cards(p)).map((c) => c.id));
  await p.ask(question);
  await p.until(`a card ${state}`, async () => {
    const last = (await cards(p)).at(-1);
    return !!last && !before.has(last.id) && (last.sent === state || last.phase === state);
  });
}

test('the assistant calls a tool and answers from what it gave', async () => {
  await mia.newChat();
  const from = (await gatewayRequests()).length;
  await askAndSettle(mia, 'Please use files.search {"query": "launch"}', 'result');
  await mia.idle();
  const card = await lastCard(mia);
  assert.match(card.text, /files\.search/);
  assert.match(card.text, /by the assistant/);
  await mia.until('the answer from the result', async () =>
    (await mia.messages()).some(
      ([role, text]) => role === 'assistant' && text.includes('That is what the tools gave me') && text.includes('launch/plan.md'),
    ),
  );
  const sent = (await gatewayRequests()).slice(from);
  assert.ok(sent[0].tools.includes('files_search'), 'the request offered the hub’s tools');
  assert.equal(sent[0].toolChoice, 'auto');
  assert.deepEqual(toolResults(withResults(sent)), ['- launch/plan.md\n- launch/contacts.md']);
  await mia.app.screenshot('assistant-tool-pass');
});

test('in the OpenAI form too', async () => {
  await mia.newChat();
  await mia.choose('Provider', 'openai');
  await mia.chooseFirst('Model');
  const from = (await gatewayRequests()).length;
  await askAndSettle(mia, 'files.read {"path": "launch/plan.md"}', 'result');
  await mia.idle();
  const sent = (await gatewayRequests()).slice(from);
  assert.ok(sent.length >= 2);
  assert.deepEqual(toolResults(withResults(sent)), ['Launch plan: beta on 1 March, general availability on 1 April.']);
  await mia.choose('Provider', 'anthropic');
  await mia.chooseFirst('Model');
});

test('a warned result the user declines never reaches the model', async () => {
  await mia.newChat();
  const from = (await gatewayRequests()).length;
  await askAndSettle(mia, 'Look up crm.lookup_customer Globex', 'asking');
  const asking = await lastCard(mia);
  assert.match(asking.text, /Warning · pii/);
  assert.match(asking.text, /Send this result to the model\?/);
  assert.match(asking.text, /Mark Manager/, 'the user sees what would be sent');
  await mia.app.screenshot('assistant-tool-warn');
  await mia.press('[data-assistant-call] button', 'Don’t send');
  await mia.until('the card declined', async () => (await lastCard(mia)).sent === 'declined');
  await mia.idle();
  const sent = (await gatewayRequests()).slice(from);
  const told = JSON.stringify(withResults(sent).messages);
  assert.ok(!told.includes('Mark Manager'), 'the declined result is not in the request');
  assert.match(toolResults(withResults(sent))[0], /chose not to share/);
});

test('a blocked call gives the model only the block', async () => {
  await mia.newChat();
  const from = (await gatewayRequests()).length;
  await askAndSettle(mia, 'files.search {"query": "4111 1111 1111 1111"}', 'blocked');
  await mia.idle();
  const card = await lastCard(mia);
  assert.match(card.text, /Blocked · pci/);
  assert.match(card.text, /The search holds a payment card number/);
  const sent = (await gatewayRequests()).slice(from);
  assert.deepEqual(toolResults(withResults(sent)), [
    'The compliance policy blocked this call (pci); its result is withheld.',
  ]);
  assert.ok(!JSON.stringify(withResults(sent).messages).includes('Refused.'), 'the tool’s content stays out');
  await mia.app.screenshot('assistant-tool-blocked');
});

test('a held call waits for an owner, who approves it in her window, and the answer goes on', async () => {
  await mia.newChat();
  await askAndSettle(
    mia,
    'Share it: files.share_external {"path": "launch/plan.md", "email": "partner@example.com"}',
    'awaiting',
  );
  assert.match((await lastCard(mia)).text, /Awaiting human oversight approval/);
  await mia.app.screenshot('assistant-tool-awaiting');

  olivia = person(await App.start({ as: 'olivia.owner@acme.example', separate: true }));
  await olivia.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await olivia.press('nav[aria-label="Main"] button', 'MCP Tools');
  const held = () =>
    olivia.exec(() =>
      [...document.querySelectorAll('[data-checkpoint]')].filter((c) => c.textContent.includes('files')).length,
    );
  await olivia.until('the checkpoint for the owner', async () => (await held()) >= 1);
  await olivia.until('Approve pressed', () =>
    olivia.exec(() => {
      const card = [...document.querySelectorAll('[data-checkpoint]')].find((c) => c.textContent.includes('files'));
      const approve = [...(card?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Approve');
      approve?.click();
      return !!approve;
    }),
  );
  await olivia.until('the checkpoint settled', async () => (await held()) === 0);

  await mia.until('the approved call ran', async () => (await lastCard(mia)).sent === 'result', 30000);
  await mia.idle();
  const card = await lastCard(mia);
  assert.match(card.text, /Approved by a reviewer/);
  await mia.until('the answer went on', async () =>
    (await mia.messages()).some(([role, text]) => role === 'assistant' && text.includes('Shared launch/plan.md with partner@example.com')),
  );
  await mia.app.screenshot('assistant-tool-approved');
});

test('after a reload the cards are there as stored, and the audit log names the assistant', async () => {
  const before = (await cards(mia)).map(({ id, ...c }) => c);
  await mia.exec(() => location.reload());
  // The newest chat is the one with the held call.
  await mia.until('the chat again', () =>
    mia.exec(() => {
      document.querySelector('aside[aria-label="Chats"] li > button')?.click();
      return document.querySelectorAll('[data-assistant-call]').length > 0;
    }),
  );
  const after = (await cards(mia)).map(({ id, ...c }) => c);
  assert.deepEqual(
    after.map((c) => c.sent),
    before.map((c) => c.sent),
  );
  assert.match(after.at(-1).text, /Approved by a reviewer/);
  await mia.app.screenshot('assistant-tools-stored');

  const audit = await rest(
    await tokenFor('olivia.owner@acme.example'),
    `audit_logs?select=resource_id,metadata&event_type=eq.mcp.tool_called&account_id=eq.${ACME}&order=created_at.desc&limit=20`,
  );
  const byAssistant = audit.filter((a) => a.metadata.initiator === 'assistant');
  for (const tool of ['files.search', 'crm.lookup_customer', 'files.share_external'])
    assert.ok(byAssistant.some((a) => a.resource_id === tool), `${tool} audited as the assistant's`);
});

test('the chat’s switch turns the assistant’s tools off', async () => {
  await mia.newChat();
  const toolSwitch = 'header button[aria-label="Let the assistant use tools in this chat"]';
  const pressed = () => mia.exec((css) => document.querySelector(css)?.getAttribute('aria-pressed'), toolSwitch);
  await mia.until('the switch on', async () => (await pressed()) === 'true');
  await mia.exec((css) => document.querySelector(css).click(), toolSwitch);
  await mia.until('the switch off', async () => (await pressed()) === 'false');
  const from = (await gatewayRequests()).length;
  await mia.ask('files.search {"query": "launch"}');
  await mia.idle();
  const sent = (await gatewayRequests()).slice(from);
  assert.deepEqual(sent[0].tools, [], 'no tools offered');
  assert.equal((await cards(mia)).length, 0);
});

test('an owner turns the assistant’s tools off for the account', async () => {
  const label = 'Let the assistant use the tool hub’s tools while it answers';
  const setting = () =>
    olivia.exec((label) => {
      const row = [...document.querySelectorAll('label')].find((l) => l.textContent === label);
      const box = row?.querySelector('input[type="checkbox"]');
      return box ? { checked: box.checked, disabled: box.disabled } : null;
    }, label);
  const toggle = () =>
    olivia.exec((label) => {
      [...document.querySelectorAll('label')].find((l) => l.textContent === label).querySelector('input').click();
    }, label);
  await olivia.press('nav[aria-label="Main"] button', 'Admin Panel');
  await olivia.openTab('Gateway');
  await olivia.until('the setting on', async () => (await setting())?.checked === true);
  await toggle();
  await olivia.until('the setting off', async () => {
    const s = await setting();
    return s?.checked === false && !s.disabled;
  });
  await olivia.app.screenshot('admin-assistant-tools-off');

  try {
    await mia.exec(() => location.reload());
    await mia.until('the chat view again', () => mia.exec(() => !!document.querySelector('aside[aria-label="Chats"]')));
    await mia.newChat();
    const toolSwitch = 'header button[aria-label="Let the assistant use tools in this chat"]';
    await mia.until('the switch held off', () =>
      mia.exec((css) => {
        const b = document.querySelector(css);
        return b?.disabled && b.getAttribute('aria-pressed') === 'false';
      }, toolSwitch),
    );
    const from = (await gatewayRequests()).length;
    await mia.ask('files.search {"query": "launch"}');
    await mia.idle();
    assert.deepEqual((await gatewayRequests()).slice(from)[0].tools, []);
  } finally {
    await toggle();
    await olivia.until('the setting on again', async () => (await setting())?.checked === true);
  }
});
