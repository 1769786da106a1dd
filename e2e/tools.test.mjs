// MCP tools in the real window: the picker lists the devstack hub's tools
// (one needing a higher role disabled), "/tool" runs one and its card shows
// the result and the passed inspection; a call the hub blocks shows
// "Blocked"; a call held for human oversight waits in its card, appears in
// the MCP tools view, and leaves the list once an owner approves it.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, setAutoSignIn } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';

let app, exec, press, type, until, switchAccount, signOut, signInAs;

before(async () => {
  app = await App.start();
  ({ exec, press, type, until, switchAccount, signOut, signInAs } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await switchAccount(ACME);
});

after(async () => {
  await setAutoSignIn('mia.member@acme.example');
  await app?.quit();
  await app?.stop();
});

const openView = (label) => press('nav[aria-label="Main"] button', label);
const cards = () =>
  exec(() => [...document.querySelectorAll('[data-tool-call]')].map((c) => c.textContent));

async function runTool(command) {
  const before = (await cards()).length;
  await type('textarea[aria-label="Message"]', command);
  await press('button', 'Send');
  await until(`the card of ${command}`, async () => {
    const all = await cards();
    return all.length === before + 1 && !all.at(-1).includes('Loading…');
  });
  return (await cards()).at(-1);
}

test('the picker lists the tools and "/tool" runs one', async () => {
  await openView('AI Chat');
  await press('button', 'New chat');
  await press('main button[aria-expanded]', 'MCP Tools');
  await until('the tools in the picker', () =>
    exec(() => !!document.querySelector('[role="dialog"][aria-label="MCP Tools"] button:not([disabled])')),
  );
  const listed = await exec(() =>
    [...document.querySelectorAll('[role="dialog"][aria-label="MCP Tools"] li button')].map((b) => ({
      name: b.querySelector('.font-mono')?.textContent,
      disabled: b.disabled,
      title: b.getAttribute('title'),
    })),
  );
  assert.ok(listed.some((t) => t.name === 'files.search' && !t.disabled));
  assert.deepEqual(
    listed.find((t) => t.name === 'crm.export_contacts'),
    { name: 'crm.export_contacts', disabled: true, title: 'Requires manager role' },
  );
  await app.screenshot('tool-picker');
  await press('[role="dialog"] li button', 'files.searchSearch shared documents by keywordfiles');
  assert.equal(
    await exec(() => document.querySelector('textarea[aria-label="Message"]').value),
    '/tool files.search ',
  );

  const card = await runTool('/tool files.search {"query": "launch"}');
  assert.match(card, /- launch\/plan\.md/);
  assert.match(card, /Varnel inspection passed/);

  // The status panel tells of the hub.
  await press('footer button', 'Status panel');
  await until('the hub lines', () =>
    exec(() => {
      const text = document.querySelector('[aria-label="Status panel"][role="dialog"]')?.textContent ?? document.body.textContent;
      return text.includes('MCP Hub') && text.includes('2 tools connected') && text.includes('MCP TOOLS ACTIVE');
    }),
  );
  await exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
});

test('a call the hub blocks shows "Blocked" and why', async () => {
  const card = await runTool('/tool files.search 4111 1111 1111 1111');
  assert.match(card, /Blocked · pci/);
  assert.match(card, /The search holds a payment card number/);
  await app.screenshot('tool-calls');
});

test('a held call waits for an owner, who approves it in the MCP tools view', async () => {
  const card = await runTool('/tool files.share_external {"path": "launch/plan.md", "email": "partner@example.com", "password": "hunter2"}');
  assert.match(card, /Warning · data-egress/);
  assert.match(card, /Awaiting human oversight approval/);
  assert.ok(!card.includes('hunter2'), 'the password is masked');

  await openView('MCP Tools');
  const heldHere = () =>
    exec(() =>
      [...document.querySelectorAll('[data-checkpoint]')].filter((c) => c.textContent.includes('files')).length,
    );
  await until('the checkpoint in the view', async () => (await heldHere()) === 1);

  // Olivia, an owner, signs in on this computer and settles it (Acme is her only account).
  await signInAs('olivia.owner@acme.example');
  await openView('MCP Tools');
  await until('the checkpoint for the owner', async () => (await heldHere()) === 1);
  await app.screenshot('mcp-tools');
  await until('Approve pressed', () =>
    exec(() => {
      const held = [...document.querySelectorAll('[data-checkpoint]')].find((c) => c.textContent.includes('files'));
      const approve = [...(held?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Approve');
      approve?.click();
      return !!approve;
    }),
  );
  await until('the checkpoint gone', async () => (await heldHere()) === 0);

  // Signed out again, so the next journey starts as Mia.
  await signOut();
});
