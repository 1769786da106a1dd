// An update in the real window: the devstack's update server offers a new
// version of the program; "Download & restart" shows the download's
// progress and can be cancelled; once through, the installed program is the
// new one and the app restarts into it. The app runs from a copy, which the
// update replaces; the "new version" is a small program that notes it ran
// and then starts the build's program again.

import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, appBinary, appId, busNameHasOwner } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

const CONTROL = 'http://127.0.0.1:8609';
const dir = mkdtempSync(join(tmpdir(), 'e2e-update-'));
const installed = join(dir, 'brindlecot-desktop');
const marker = join(dir, 'restarted');
const pkg = join(dir, 'package');
const packageText =
  `#!/bin/sh\necho "$$ $*" > '${marker}'\nexec '${appBinary}' "$@"\n` +
  // Enough to take a few seconds at the devstack's pace (16 pieces).
  `${'#'.repeat(99)}\n`.repeat(4000);

let app, exec, press, until;

const offer = (path) =>
  fetch(`${CONTROL}/update-offer`, { method: 'PUT', body: JSON.stringify({ path, version: '1.9.8' }) });

// Acme's owner lets every release through for this journey (its seeded
// policy holds releases for approval), and puts the policy back after.
const ACME = '10000000-0000-4000-8000-00000000000a';
const setPolicy = async (mode) =>
  rest(await tokenFor('olivia.owner@acme.example'), 'rpc/desktop_set_update_policy', {
    method: 'POST',
    body: { p_account_id: ACME, p_new_mode: mode },
  });

before(async () => {
  await setPolicy('auto');
  copyFileSync(appBinary, installed);
  chmodSync(installed, 0o755);
  writeFileSync(pkg, packageText, { mode: 0o755 });
  assert.equal((await offer(pkg)).status, 200);
  app = await App.start({ binary: installed });
  ({ exec, press, until } = pageHelpers(app));
});

after(async () => {
  await offer(null);
  await setPolicy('admin_gated').catch(() => undefined);
  const restarted = existsSync(marker) ? Number(readFileSync(marker, 'utf8').split(' ')[0]) : null;
  if (restarted) {
    try {
      process.kill(restarted, 'SIGTERM');
    } catch {
      // already gone
    }
    await waitFor(async () => !(await busNameHasOwner(appId)), { what: 'the restarted app to end' });
  } else {
    await app?.quit().catch(() => undefined);
  }
  await app?.stop().catch(() => app.driver.stop());
  rmSync(dir, { recursive: true, force: true });
});

const banner = () => exec(() => document.querySelector('main [role="status"]')?.textContent ?? '');

test('a download shows its progress and can be cancelled', async () => {
  await until('the update banner', async () => (await banner()).includes('Update available: v1.9.8'));
  await press('main [role="status"] button', 'Download & restart');
  await until('the download under way', () =>
    exec(() => Number(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')) > 0),
  );
  await app.screenshot('update-progress');
  await press('main [role="status"] button', 'Cancel');
  await until('the offer back after the cancel', async () => (await banner()).includes('Download & restart'));
  assert.equal(statSync(installed).size, statSync(appBinary).size, 'nothing was installed');
  assert.ok(!existsSync(marker));
});

test('an update downloads, replaces the program and the app restarts into it', async () => {
  await press('main [role="status"] button', 'Download & restart');
  await waitFor(() => existsSync(marker) || null, { what: 'the new version to start', timeout: 60000 });
  assert.equal(readFileSync(installed, 'utf8'), packageText, 'the installed program is the new one');
  assert.match(readFileSync(marker, 'utf8'), /^\d+ --automation/);
  await waitFor(() => busNameHasOwner(appId).then((owned) => owned || null), {
    what: 'the restarted app on the bus',
    timeout: 30000,
  });
});
