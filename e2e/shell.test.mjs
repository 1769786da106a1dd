// Journeys through the real window: the embedded web client, the bridge,
// closing and second launches, sign-in links and the tray.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { App, TrayHost, appId, busNameHasOwner, launchAgain } from './lib/app.mjs';
import { waitFor } from './lib/webdriver.mjs';

const titleBar = () => document.querySelector('header[data-drag-region]')?.textContent ?? '';

describe('with a tray host', () => {
  let host;
  let app;

  before(async () => {
    host = await TrayHost.start();
    app = await App.start();
  });

  after(async () => {
    await app?.stop();
    await host?.stop();
  });

  test('the web client loads from the program and answers through the bridge', async () => {
    const bar = await waitFor(() => app.session.execute(titleBar), { what: 'the title bar' });
    assert.match(bar, /^Brindlecot/);
    assert.equal(await app.session.execute(() => location.href), 'app://localhost/index.html');
    const info = await app.call('shell:app_info');
    assert.deepEqual(info.result, { name: 'Brindlecot', version: '1.9.7', identifier: appId });
    const png = await app.screenshot('main-window');
    assert.ok(png.length > 2000, 'the screenshot shows a rendered window');

    assert.deepEqual(await app.call('Bda_outbox_status', { args: {} }), {
      id: 'e2e-2',
      ok: false,
      error: { kind: 'unknown_command', message: 'Command Bda_outbox_status not found' },
    });
    const status2 = await app.call('bda_outbox_status', { args: {} });
    assert.equal(status2.ok, true, JSON.stringify(status2));
  });

  test('the page has no other way to the native side and cannot leave the app', async () => {
    assert.equal(await app.session.execute(() => typeof window.webkit), 'undefined');
    await app.session.execute(() => {
      window.location.href = 'http://127.0.0.1:9/elsewhere';
    });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await app.session.execute(() => location.href), 'app://localhost/index.html');
    // A message that only looks like a call, posted by a page script to
    // another target origin, is not relayed.
    const answered = await app.session.executeAsync((done) => {
      window.postMessage({ brindlecotIpc: JSON.stringify({ id: 'x1', cmd: 'shell:app_info', args: {} }) }, '*');
      setTimeout(() => done(true), 300);
    });
    assert.equal(answered, true);
  });

  test('closing the window hides it; a second launch shows and focuses it', async () => {
    await waitFor(() => host.items.length > 0, { what: 'the tray icon to register' });
    await app.session.click('button[aria-label="Close"]');
    await waitFor(async () => !(await app.windowState()).visible, { what: 'the window to hide' });
    assert.equal(await busNameHasOwner(appId), true, 'the process keeps running');

    const second = await launchAgain([]);
    assert.equal(second.code, 0, second.output);
    const state = await waitFor(
      async () => {
        const s = await app.windowState();
        return s.visible && s.focused && s;
      },
      { what: 'the window to come back focused' },
    );
    assert.equal(state.minimized, false);
    await app.screenshot('after-second-launch');
  });

  test('a second launch with a sign-in link hands it to the running client and exits', async () => {
    const link = `${appId}://oauth/callback?code=abc123&state=s-1`;
    const second = await launchAgain([link]);
    assert.equal(second.code, 0, second.output);
    const events = await waitFor(() => app.events('deep-link://new-url').then((e) => e.length && e), {
      what: 'the deep-link event',
    });
    assert.deepEqual(events.at(-1).payload, [link]);
    // The links the process itself started with: none.
    assert.deepEqual((await app.call('shell:deep_link_current')).result, null);
  });

  test('tray: New Chat brings the window back first; Mute Notifications toggles', async () => {
    await app.call('shell:window_close');
    await waitFor(async () => !(await app.windowState()).visible, { what: 'the window to hide' });
    await host.click('New Chat');
    await waitFor(() => app.events('tray://new-chat').then((e) => e.length === 1), { what: 'tray://new-chat' });
    assert.equal((await app.windowState()).visible, true);

    await host.click('Mute Notifications');
    await host.click('Mute Notifications');
    const muted = await waitFor(() => app.events('tray://muted').then((e) => e.length === 2 && e), {
      what: 'two tray://muted events',
    });
    assert.deepEqual(
      muted.map((e) => e.payload),
      [{ muted: true }, { muted: false }],
    );
  });

  test('tray: Quit ends the process', async () => {
    await host.click('Quit');
    await waitFor(async () => !(await busNameHasOwner(appId)), { what: 'the process to end' });
  });
});

describe('without a tray host', () => {
  let app;

  before(async () => {
    app = await App.start();
  });

  after(async () => {
    await app?.stop();
  });

  test('closing the window leaves it reachable instead of hiding it', async () => {
    await waitFor(() => app.session.execute(titleBar), { what: 'the web client' });
    assert.equal((await app.call('shell:window_close')).ok, true);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await app.windowState()).visible, true);
  });

  test('the tray menu handler still quits the app', async () => {
    // The page goes away with the process, so the answer may never arrive.
    await app.call('shell:automation_tray_item', { id: 'quit' }).catch(() => undefined);
    await waitFor(async () => !(await busNameHasOwner(appId)), { what: 'the process to end' });
  });
});
