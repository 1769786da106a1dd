// A keychain that will not open is not an empty one. Mia, in Beta Labs (end
// to end encrypted), writes to Bea; the next time the program starts the
// keychain refuses the first read of the vault's password (as a locked
// keychain, or an unlock prompt dismissed, would). The window says so with
// Retry and writes nothing; after Retry her encrypted messages read again,
// so the vault still opens with the password it had.

import { after, test } from 'node:test';

import { App } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const BETA = '10000000-0000-4000-8000-00000000000b';
const TEXT = 'Kept behind the lock';
let app;

after(async () => {
  await app?.quit().catch(() => undefined);
  await app?.stop();
});

/** Opens the direct messages with Bea. */
async function openBea(page) {
  await page.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await page.press('nav[aria-label="Main"] button', 'Team Chat');
  await page.openTab('DMs');
  await page.press('button', 'New message');
  await page.until('Bea in the picker', () =>
    page.exec(() => {
      const row = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Bea Owner');
      row?.click();
      return !!row;
    }),
  );
  await page.until('the thread', () => page.exec(() => !!document.querySelector('textarea[aria-label="Message"]')));
}

const threadHas = (page, text) =>
  page.exec(
    (text) =>
      [...document.querySelectorAll('[data-testid="thread"] [data-bubble]')].some((b) => b.textContent === text),
    text,
  );

test('a keychain that refuses a read is shown with Retry, and the vault opens after it', async () => {
  app = await App.start();
  let page = pageHelpers(app);
  await page.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await page.switchAccount(BETA);
  await page.securityKeyReady();
  await openBea(page);
  await page.type('textarea[aria-label="Message"]', TEXT);
  await page.press('button', 'Send');
  await page.until('the message sent', () => threadHas(page, TEXT));
  await app.quit();
  await app.stop();

  app = await App.start({ env: { BRINDLECOT_KEYCHAIN_REFUSE: 'supabase_secret_vault_password:1' } });
  page = pageHelpers(app);
  await page.exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await page.switchAccount(BETA);
  await page.until('the keychain problem, with Retry', () =>
    page.exec(() => {
      const alert = [...document.querySelectorAll('[role="alert"]')].find((a) =>
        a.textContent.includes('The keychain could not be read'),
      );
      return !!alert && [...alert.querySelectorAll('button')].some((b) => b.textContent === 'Retry');
    }),
  );
  await app.screenshot('keychain-refused');
  await page.press('[role="alert"] button', 'Retry');
  await page.until('the problem gone', () =>
    page.exec(
      () =>
        ![...document.querySelectorAll('[role="alert"]')].some((a) =>
          a.textContent.includes('The keychain could not be read'),
        ),
    ),
  );
  await openBea(page);
  await page.until('the message read again', () => threadHas(page, TEXT), { timeout: 30000 });
  await app.screenshot('keychain-after-retry');
});
