// The frame in each theme, with the side bar collapsed and expanded.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { waitFor } from './lib/webdriver.mjs';

let app;

before(async () => {
  app = await App.start();
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

const rootClass = () => document.documentElement.className;
const sidebarWidth = () => document.querySelector('nav[aria-label="Main"]')?.getBoundingClientRect().width ?? 0;

for (const [mode, className] of [
  ['light', ''],
  ['dark', 'dark'],
  ['high-contrast', 'high-contrast'],
]) {
  test(`the ${mode} theme applies from the first screen; the side bar opens on hover`, async () => {
    await app.session.execute((m) => {
      localStorage.setItem('brindlecot-theme', m);
      window.__reloading = true;
      location.reload();
    }, mode);
    // The old page may still answer right after the reload was asked for:
    // wait for a new page that shows the frame again.
    await waitFor(
      () => app.session.execute(() => !window.__reloading && !!document.querySelector('nav[aria-label="Main"]')),
      { what: 'the frame after reload' },
    );
    assert.equal(await app.session.execute(rootClass), className);

    await app.session.hover('main');
    await waitFor(async () => (await app.session.execute(sidebarWidth)) === 48, { what: 'a collapsed side bar' });
    await app.screenshot(`frame-${mode}-collapsed`);

    await app.session.hover('nav[aria-label="Main"]');
    await waitFor(async () => (await app.session.execute(sidebarWidth)) === 200, { what: 'an expanded side bar' });
    const labels = await app.session.execute(() => document.querySelector('nav')?.innerText ?? '');
    for (const text of ['WORKSPACE', 'AI Chat', 'Team Chat', 'COMPLIANCE', 'Audit Log', 'ACCOUNT', 'Admin Panel', 'Settings']) {
      assert.ok(labels.includes(text), `side bar shows ${text}`);
    }
    await app.screenshot(`frame-${mode}-expanded`);
  });
}

test('the page runs in a sandbox: its process is in namespaces of its own', async () => {
  const { readdirSync, readFileSync, readlinkSync } = await import('node:fs');
  const pages = readdirSync('/proc')
    .filter((pid) => /^\d+$/.test(pid))
    .filter((pid) => {
      try {
        // The program itself, not bubblewrap, which names it among its arguments.
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].endsWith('/WebKitWebProcess');
      } catch {
        return false;
      }
    });
  assert.ok(pages.length > 0, 'a web process runs');
  for (const pid of pages) {
    for (const ns of ['pid', 'mnt']) {
      assert.notEqual(readlinkSync(`/proc/${pid}/ns/${ns}`), readlinkSync(`/proc/self/ns/${ns}`), `${ns} namespace of ${pid}`);
    }
  }
});
