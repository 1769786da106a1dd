// The administration console in the real window, as Acme's owner: every tab
// opens with the devstack's data; a role change shows in the members table
// and in the audit trail (console tab and audit-log view, filtered and
// exported as CSV); a member is suspended (and loses access) and
// reinstated; a CSV file is previewed; a pending release is approved; under
// "Admin gated" a member's app (a window of Mia's own) is offered a release
// only once it is approved, and nothing while updates are disabled; the
// compliance key dialog keeps its key file before the key is recorded; the
// encryption mode is switched and back. Whatever it changes it changes
// back, so later journeys find Acme as seeded, and it signs out at the end.

import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, appBinary, setAutoSignIn } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const ACME = '10000000-0000-4000-8000-00000000000a';
const VICTOR = '00000000-0000-4000-8000-000000000004';
const CONTROL = 'http://127.0.0.1:8609';

let app, exec, press, until, openTab, chooseFile, signOut, signInAs;
let saveDir;

before(async () => {
  // Exports and key files are written here without a dialog.
  saveDir = mkdtempSync(join(tmpdir(), 'admin-saved-'));
  process.env.BRINDLECOT_SAVE_DIR = saveDir;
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

  // The audit-log view: the event picked, a search that names who acted,
  // and everything it finds exported as CSV.
  await press('nav[aria-label="Main"] button', 'Audit Log');
  await until('the audit-log view', () => exec(() => !!document.querySelector('table[aria-label="Audit entries"]')));
  await until('the event picked', () =>
    exec(() => {
      const select = [...document.querySelectorAll('main label')].find((l) => l.textContent.startsWith('Event type'))?.querySelector('select');
      if (!select || ![...select.options].some((o) => o.value === 'member.role_changed')) return false;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'member.role_changed');
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    }),
  );
  await exec(() => {
    const field = document.querySelector('input[placeholder="Event, description, member…"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'olivia.owner@');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const rows = () =>
    exec(() => [...document.querySelectorAll('table[aria-label="Audit entries"] tbody tr')].map((r) => r.textContent));
  await until('the entries found', async () => {
    const found = await rows();
    return found.length > 0 && found.every((r) => r.includes('member.role_changed') && r.includes('olivia.owner@acme.example'));
  });
  assert.ok((await rows()).some((r) => r.includes('Olivia Owner') && r.includes('Role changed to member')));
  await app.screenshot('audit-log');
  await press('main button', 'Export CSV');
  await until('the export done', () => exec(() => document.querySelector('main')?.textContent.includes('Exported ')));
  const csvName = readdirSync(saveDir).find((f) => /^audit-log-.*\.csv$/.test(f));
  assert.ok(csvName, `a CSV saved in ${readdirSync(saveDir)}`);
  const csv = readFileSync(join(saveDir, csvName), 'utf8').split('\r\n').filter(Boolean);
  assert.equal(csv[0], 'Time,Event,Member,E-mail,Member id,Resource type,Resource id,Description');
  assert.ok(csv.length > 1 && csv.length - 1 === (await rows()).length, 'every entry found, exported');
  assert.ok(csv.slice(1).every((line) => line.includes(',member.role_changed,Olivia Owner,olivia.owner@acme.example,')), csv.join('\n'));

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
  await until('what changes for members', () =>
    exec(() => document.querySelector('[role="alertdialog"]')?.textContent.includes('only the members’ devices can read them')),
  );
  await confirm('Switch mode');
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
  await confirm('Switch mode');
  await until('back to RLS only', () =>
    exec(() => {
      const current = [...document.querySelectorAll('[role="tabpanel"][data-state="active"] button')].find((b) => b.disabled);
      return current?.textContent === '🔓 Mode 1 — RLS Only';
    }),
  );
  await openTab('Audit');
  await shows('Encryption mode set to rls_only');
});

test('under "Admin gated" a member is offered a release only once approved, and nothing while disabled', async () => {
  const offer = (path) =>
    fetch(`${CONTROL}/update-offer`, { method: 'PUT', body: JSON.stringify({ path, version: '1.9.9' }) });
  assert.equal((await offer(appBinary)).status, 200);
  const settings = join(mkdtempSync(join(tmpdir(), 'admin-member-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ keyring_persistent: 'false' }));
  // Mia's computer has no lasting keyring: her settings say so.
  const config = process.env.BRINDLECOT_CONFIG;
  process.env.BRINDLECOT_CONFIG = settings;
  let mia;
  try {
    mia = await App.start({ as: 'mia.member@acme.example', separate: true });
  } finally {
    if (config === undefined) delete process.env.BRINDLECOT_CONFIG;
    else process.env.BRINDLECOT_CONFIG = config;
  }
  const member = pageHelpers(mia);
  try {
    await member.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
    await member.switchAccount(ACME);
    await member.press('nav[aria-label="Main"] button', 'Settings');
    const check = async (expected) => {
      await member.press('main button', 'Check for updates');
      await member.until(`"${expected}"`, () =>
        member.exec((expected) => document.querySelector('[data-update-result]')?.textContent.includes(expected), expected),
      );
    };
    const policy = (mode) =>
      until(`the policy read back as ${mode}`, () =>
        exec((mode) => document.querySelector('[role="tabpanel"][data-state="active"] .grid')?.textContent.includes(`Policy${mode}`), mode),
      );

    // Acme is gated, and 1.9.9 waits for approval.
    await openTab('Updates');
    await policy('admin_gated');
    await check('Brindlecot is up to date.');
    await mia.screenshot('update-member-gated');

    await until('Approve pressed on 1.9.9', () =>
      exec(() => {
        const row = [...document.querySelectorAll('table[aria-label="Release queue"] tbody tr')].find((r) =>
          r.textContent.startsWith('1.9.9'),
        );
        const button = [...(row?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Approve');
        button?.click();
        return !!button;
      }),
    );
    await until('1.9.9 approved', () =>
      exec(() =>
        [...document.querySelectorAll('table[aria-label="Release queue"] tbody tr')].some(
          (r) => r.textContent.startsWith('1.9.9') && r.textContent.includes('approved'),
        ),
      ),
    );
    await check('Version 1.9.9 is available');
    await member.until('the banner', () =>
      member.exec(() => document.querySelector('main [role="status"]')?.textContent.includes('Update available: v1.9.9')),
    );
    await mia.screenshot('update-member-approved');

    // Disabled: nothing, asked first with what it means.
    await press('[role="group"][aria-label="Update policy"] button', 'Disabled');
    await until('what disabling means', () =>
      exec(() => document.querySelector('[role="alertdialog"]')?.textContent.includes('Members are offered no updates at all')),
    );
    await app.screenshot('admin-updates-disable');
    await confirm('Change policy');
    await policy('disabled');
    await check('Brindlecot is up to date.');

    await press('[role="group"][aria-label="Update policy"] button', 'Admin gated');
    await confirm('Change policy');
    await policy('admin_gated');
  } finally {
    await offer(null);
    await mia.quit().catch(() => undefined);
    await mia.stop();
  }
});

test('the compliance key dialog keeps its key file before the key is recorded', async () => {
  const passphrase = 'harbour lights at dawn';
  await openTab('Encryption');
  await press('[role="tabpanel"][data-state="active"] button', 'Provision key');
  await until('the dialog', () => exec(() => !!document.querySelector('[role="dialog"] input[aria-label="Passphrase"]')));
  for (const label of ['Passphrase', 'Repeat passphrase']) {
    await exec(
      (label, value) => {
        const field = document.querySelector(`[role="dialog"] input[aria-label="${label}"]`);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      },
      label,
      passphrase,
    );
  }
  await press('[role="dialog"] button', 'Provision');
  await until('the key file', () => exec(() => !!document.querySelector('[role="dialog"] textarea[aria-label="Key file"]')));
  const before = await rest(await tokenFor('olivia.owner@acme.example'),
    `desktop_account_compliance_keys?account_id=eq.${ACME}&select=key_fingerprint`);

  // Neither Escape nor a click outside closes it, and it has no close button.
  await exec(() => document.querySelector('[role="dialog"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await exec(() => document.querySelector('body > [data-state="open"]')?.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(await exec(() => !!document.querySelector('[role="dialog"] textarea[aria-label="Key file"]')), 'the dialog stays');
  assert.ok(await exec(() => ![...document.querySelectorAll('[role="dialog"] button')].some((b) => b.getAttribute('aria-label') === 'Close')));
  assert.ok(await exec(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Record key').disabled));
  await app.screenshot('admin-compliance-key-keep');
  const unchanged = await rest(await tokenFor('olivia.owner@acme.example'),
    `desktop_account_compliance_keys?account_id=eq.${ACME}&select=key_fingerprint`);
  assert.deepEqual(unchanged, before, 'nothing recorded before the file is kept');

  await press('[role="dialog"] button', 'Save key file…');
  await until('the file saved', () => exec(() => document.querySelector('[role="dialog"]')?.textContent.includes('Saved to ')));
  await press('[role="dialog"] button', 'Record key');
  await until('the key recorded', () => exec(() => document.querySelector('[role="dialog"]')?.textContent.includes('The compliance key is recorded')));
  await press('[role="dialog"] button', 'Done');

  // The saved file opens the key that is now the account's.
  const name = readdirSync(saveDir).find((f) => f.startsWith('compliance-key-'));
  assert.ok(name, 'the key file was saved');
  const text = readFileSync(join(saveDir, name), 'utf8');
  const opened = await exec((text, passphrase) => window.__BRINDLECOT_DEV__.openComplianceKeyFile(text, passphrase), text, passphrase);
  const [recorded] = await rest(await tokenFor('olivia.owner@acme.example'),
    `desktop_account_compliance_keys?account_id=eq.${ACME}&select=key_fingerprint`);
  assert.equal(opened, recorded.key_fingerprint);
  await shows(recorded.key_fingerprint);
  await app.screenshot('admin-compliance-key-recorded');
});
