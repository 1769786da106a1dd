// A keychain that will not open is not an empty one. The next time the
// program starts, the keychain refuses the first read of the vault's
// password (as a locked keychain, or an unlock prompt dismissed, would).
// The window says so with Retry and writes nothing; after Retry this
// device's key is read from the vault again: the backend sees the same
// device with the same key, not a new one, so the vault still opens with
// the password it had. (Nothing here changes a key others know.)

import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { App, autoSignIn } from './lib/app.mjs';
import { rest, tokenFor } from './lib/backend.mjs';
import { pageHelpers } from './lib/page.mjs';

const MIA = '00000000-0000-4000-8000-000000000003';
const REFUSAL = 'The keychain could not be read';
let app;

after(async () => {
  await app?.quit().catch(() => undefined);
  await app?.stop();
});

/** Mia's devices, in every account (the window provisions the account it opens in), as the backend holds them. */
async function devices() {
  const token = await tokenFor(await autoSignIn());
  return rest(
    token,
    `desktop_user_device_keys?user_id=eq.${MIA}&revoked_at=is.null&select=account_id,device_id,public_key,created_at,last_seen_at&order=account_id,device_id`,
  );
}

const keys = (rows) => rows.map((r) => `${r.account_id} ${r.device_id} ${r.public_key}`);
const touchedSince = (row, at) => [row.created_at, row.last_seen_at].some((t) => Date.parse(t ?? '') > at);

test('a keychain that refuses a read is shown with Retry, and the vault opens after it', async () => {
  // Whoever the devstack signs in: the journeys' Mia.
  assert.match(await autoSignIn(), /^mia\./);
  const firstAt = Date.now();
  app = await App.start();
  let page = pageHelpers(app);
  let before = [];
  // Registered by this start, or seen by it when an earlier start registered it.
  await page.until(
    'this device registered',
    async () => (before = await devices()).some((r) => touchedSince(r, firstAt)),
    { timeout: 30000 },
  );
  await app.quit();
  await app.stop();

  const startedAt = Date.now();
  app = await App.start({ env: { BRINDLECOT_KEYCHAIN_REFUSE: 'supabase_secret_vault_password:1' } });
  page = pageHelpers(app);
  await page.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await page.until('the keychain problem, with Retry', () =>
    page.exec((refusal) => {
      const alert = [...document.querySelectorAll('[role="alert"]')].find((a) => a.textContent.includes(refusal));
      return !!alert && [...alert.querySelectorAll('button')].some((b) => b.textContent === 'Retry');
    }, REFUSAL),
  );
  await app.screenshot('keychain-refused');
  assert.deepEqual(keys(await devices()), keys(before), 'nothing registered while the keychain was shut');

  await page.press('[role="alert"] button', 'Retry');
  await page.until('the problem gone', () =>
    page.exec(
      (refusal) => ![...document.querySelectorAll('[role="alert"]')].some((a) => a.textContent.includes(refusal)),
      REFUSAL,
    ),
  );
  // This device is seen again under its key: the vault opened with the password it had.
  let after = [];
  await page.until('this device seen again', async () =>
    (after = await devices()).some((r) => Date.parse(r.last_seen_at ?? '') > startedAt),
  );
  assert.deepEqual(keys(after), keys(before), 'the same device and key, no new one');
  await app.screenshot('keychain-after-retry');
});
