// The administration console in the real window, as Acme's owner: every tab
// opens with the devstack's data; a role change shows in the members table
// and in the audit trail (console tab and audit-log view); a member is
// suspended (and loses access) and reinstated; a CSV file is previewed; a
// pending release is approved; the encryption mode is switched and back.
// Whatever it changes it changes back, so later journeys find Acme as seeded,
// and it signs out at the end.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, setAutoSignIn } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';
const VICTOR = '00000000-0000-4000-8000-000000000004';

let app, exec, press, until, openTab, chooseFile, signOut, signInAs;

before(async () => {
  app = await App.start();
  ({ exec, press, until, openTab, chooseFile, signOut, signInAs } = pageHelpers(app));
  // Whoever an earlier journey left signed in makes way for Acme's owner.
  await signInAs('olivia.owner@acme.example');
  await press('nav[aria-label="Main"] button', 'Admin Panel');
  await until('the console', () => exec(() => document.querySelector('main h2')?.textContent === 'Admin Panel'));
});

after(async () => {
  if (app) {
    // Signed out, so the next journey starts as the devstack's default user.
    await signOut().catch(() => undefined);
  }
  await setAutoSignIn('mia.member@acme.example');
  await app?.quit();
  await app?.stop();
});

const panelText = () => exec(() => document.querySelector('[role="tabpanel"][data-state="active"]')?.textContent ?? '');
const shows = (text) => until(`"${text}"`, async () => (await panelText()).includes(text), {
  describe: panelText,
});
const memberRow = (name) =>
  exec((name) => {
    const row = [...document.querySelectorAll('table[aria-label="Members"] tbody tr')].find((r) =>
      r.textContent.includes(name),
    );
    return row ? { text: row.textContent, role: row.querySelector('select')?.value ?? null } : null;
  }, name);
const confirm = (label) => press('[role="alertdialog"] button', label);

test('every tab shows its data', async () => {
  const tabs = [
    ['Team', 'Mark Manager'],
    ['Gateway', 'Proxy endpoint'],
    ['Audit', 'member.invited'],
    ['Monitoring', 'Latency above 2 s for 5 minutes'],
    ['Updates', 'Release queue'],
    ['Encryption', 'Mode 1 — RLS Only'],
    ['Invitations', 'new.hire@acme.example'],
    ['Devices', 'Last seen'],
    ['SCIM', 'http://127.0.0.1:8603/scim/v2'],
    ['Onboarding', 'Mia Member'],
  ];
  for (const [tab, text] of tabs) {
    await openTab(tab);
    await shows(text);
    await app.screenshot(`admin-${tab.toLowerCase()}`);
  }
  await openTab('Monitoring');
  await shows('Requests (24h)');
  const figures = await panelText();
  assert.match(figures, /Requests \(24h\)\d/);
  assert.match(figures, /Block Rate\d+\.\d%/);
  await openTab('Updates');
  await shows('A critical security update requires attention. Grace period expires 2d 23h remaining');
});

test('a role change shows in the members table and in the audit trail', async () => {
  await openTab('Team');
  await until('Victor listed', async () => (await memberRow('Victor Viewer'))?.role === 'viewer');
  const setRole = (role) =>
    exec((role) => {
      const row = [...document.querySelectorAll('table[aria-label="Members"] tbody tr')].find((r) =>
        r.textContent.includes('Victor Viewer'),
      );
      const select = row.querySelector('select');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, role);
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, role);
  await setRole('member');
  await until('Victor a member', async () => (await memberRow('Victor Viewer'))?.role === 'member');
  const stored = await rest(await tokenFor('olivia.owner@acme.example'),
    `accounts_memberships?account_id=eq.${ACME}&user_id=eq.${VICTOR}&select=account_role`);
  assert.deepEqual(stored, [{ account_role: 'member' }]);

  await openTab('Audit');
  await shows('Role changed to member');
  await app.screenshot('admin-audit-role-change');

  // The audit-log view finds it only when asked.
  await press('nav[aria-label="Main"] button', 'Audit Log');
  await until('the audit-log view', () =>
    exec(() => document.body.textContent.includes('Set your filters and press Search to load audit entries.')),
  );
  await exec(() => {
    const field = document.querySelector('input[placeholder="e.g. usage_exported"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'member.role_changed');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await press('main button', 'Search');
  await until('the entry found', () =>
    exec(() => {
      const rows = [...document.querySelectorAll('table[aria-label="Audit entries"] tbody tr')];
      return rows.length > 0 && rows.every((r) => r.textContent.includes('member.role_changed'));
    }),
  );
  await app.screenshot('audit-log');

  await press('nav[aria-label="Main"] button', 'Admin Panel');
  await openTab('Team');
  await until('Victor listed again', async () => (await memberRow('Victor Viewer'))?.role === 'member');
  await setRole('viewer');
  await until('Victor a viewer again', async () => (await memberRow('Victor Viewer'))?.role === 'viewer');
});

test('a suspended member loses access until reinstated', async () => {
  await openTab('Team');
  const victorSees = async () =>
    (await rest(await tokenFor('victor.viewer@acme.example'), `accounts?id=eq.${ACME}&select=id`)).length > 0;
  assert.equal(await victorSees(), true);

  await until('Suspend pressed', () =>
    exec(() => {
      const row = [...document.querySelectorAll('table[aria-label="Members"] tbody tr')].find((r) =>
        r.textContent.includes('Victor Viewer'),
      );
      const button = [...(row?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Suspend');
      button?.click();
      return !!button;
    }),
  );
  await until('the confirmation', () =>
    exec(() =>
      document
        .querySelector('[role="alertdialog"]')
        ?.textContent.includes('Suspend user Victor Viewer…? They will lose access until reinstated.'),
    ),
  );
  await confirm('Suspend');
  await until('Victor suspended', async () => (await memberRow('Victor Viewer'))?.text.includes('Suspended'));
  await app.screenshot('admin-team-suspended');
  assert.equal(await victorSees(), false, 'no access while suspended');

  await press('table[aria-label="Members"] button', 'Reinstate');
  await until('Victor back', async () => {
    const row = await memberRow('Victor Viewer');
    return row && !row.text.includes('Suspended') && row.role === 'viewer';
  });
  assert.equal(await victorSees(), true, 'access is back');
  await openTab('Audit');
  await shows('Member reinstated as viewer');
  await shows('Member suspended');
});

test('a CSV file is previewed before anything is sent', async () => {
  await openTab('Invitations');
  await shows('Bulk invite via CSV');
  await chooseFile(
    'CSV file',
    'people.csv',
    'email,display_name,role\nann@acme.example,"Ann, from Sales",member\nnot-an-address,Bad,member\n',
    'text/csv',
  );
  await press('[role="tabpanel"][data-state="active"] button', 'Preview');
  await shows('Send 1 invitations');
  const preview = await exec(() =>
    [...document.querySelectorAll('table[aria-label="Preview"] tbody tr')].map((r) => r.textContent),
  );
  assert.deepEqual(preview, [
    'ann@acme.example' + 'Ann, from Sales' + 'member',
    'not-an-address' + 'Bad' + 'member' + 'Invalid e-mail address',
  ]);
  await app.screenshot('admin-invitations-preview');
  const invited = await rest(await tokenFor('olivia.owner@acme.example'),
    `desktop_invitations?account_id=eq.${ACME}&email=eq.ann@acme.example&select=id`);
  assert.deepEqual(invited, [], 'a preview invites nobody');
  await press('[role="tabpanel"][data-state="active"] button', 'Cancel');
});

test('a pending release is approved', async () => {
  await openTab('Updates');
  await shows('1.9.8');
  await press('button[title="Toggle changelog"]', '1.9.8');
  await shows('Faster start-up');
  await app.screenshot('admin-updates-changelog');
  await until('Approve pressed on 1.9.8', () =>
    exec(() => {
      const row = [...document.querySelectorAll('table[aria-label="Release queue"] tbody tr')].find((r) =>
        r.textContent.startsWith('1.9.8'),
      );
      const button = [...(row?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Approve');
      button?.click();
      return !!button;
    }),
  );
  await until('1.9.8 approved', () =>
    exec(() => {
      const cards = document.querySelector('[role="tabpanel"][data-state="active"] .grid')?.textContent ?? '';
      return cards.includes('Current version1.9.8') && cards.includes('Pending1');
    }),
  );
});

test('the encryption mode is switched and back', async () => {
  await openTab('Encryption');
  await shows('Mode 1 — RLS Only');
  await press('[role="tabpanel"][data-state="active"] button', '🔒 Mode 2 — Full E2EE');
  await until('full E2EE', () =>
    exec(() => {
      const current = [...document.querySelectorAll('[role="tabpanel"][data-state="active"] button')].find((b) => b.disabled);
      return current?.textContent === '🔒 Mode 2 — Full E2EE';
    }),
  );
  await app.screenshot('admin-encryption-full');
  const mode = await rest(await tokenFor('olivia.owner@acme.example'),
    `desktop_chat_settings?account_id=eq.${ACME}&select=encryption_mode`);
  assert.deepEqual(mode, [{ encryption_mode: 'full_e2ee' }]);
  await press('[role="tabpanel"][data-state="active"] button', '🔓 Mode 1 — RLS Only');
  await until('back to RLS only', () =>
    exec(() => {
      const current = [...document.querySelectorAll('[role="tabpanel"][data-state="active"] button')].find((b) => b.disabled);
      return current?.textContent === '🔓 Mode 1 — RLS Only';
    }),
  );
  await openTab('Audit');
  await shows('Encryption mode set to rls_only');
});
