// Start-up of the real program (development build under Xvfb, devstack on
// loopback), three starts of each:
//   sign-in screen: from the program's start to the first frame drawn of
//                   the sign-in screen, with no stored tokens;
//   signed-in frame: the same to the first frame drawn of the signed-in
//                   frame, with the tokens a sign-in stored.
// Beside them, three starts of a bare WebKitGTK window (bench/floor) showing
// a page of two lines: the floor of what any WebKitGTK program pays here.
// The program is started as a user starts it (no automation session) and
// timed from just before the exec to the log line its page writes once the
// screen's first frame is drawn. Each figure is split where the time goes:
// the native start (exec to the page's navigation start: GTK, the WebKit
// processes, the bridge), the page's own loading (to DOMContentLoaded: the
// bundle's script) and the rest (the session read from the keychain and the
// first render).

import { spawn } from 'node:child_process';

import { App, appBinary, appId, busNameHasOwner } from '../../e2e/lib/app.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';
import { drawnLine, rendererOfUsers, startFloor } from '../lib/floor.mjs';

const STARTS = 3;
const LINE = /\[startup\] (brindlecot:[a-z-]+) drawn: origin=(\d+) dcl=(\d+) drawn=(\d+)/;

/**
 * Starts the program as a user does (no automation), waits for the log line
 * of its first screen, and stops it. Times are from just before the exec.
 */
async function timedStart(expected) {
  const before = Date.now();
  const child = spawn(appBinary, [], { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const m = await drawnLine(child, LINE, 'the program');
    const seen = { mark: m[1], origin: Number(m[2]), dcl: Number(m[3]), drawn: Number(m[4]) };
    if (seen.mark !== expected) throw new Error(`expected ${expected}, the program showed ${seen.mark}`);
    return {
      native: seen.origin - before,
      page: seen.dcl,
      render: seen.drawn - seen.dcl,
      total: seen.origin + seen.drawn - before,
    };
  } finally {
    child.kill('SIGTERM');
    await exited;
    await waitFor(async () => !(await busNameHasOwner(appId)), { what: 'the program to end' });
  }
}

const signedIn = (app) =>
  app.session.execute(() => !!document.querySelector('nav[aria-label="Main"]'));

async function signOut(app) {
  await waitFor(
    () =>
      app.session.execute(() => {
        // The onboarding checklist takes the view's place until it is closed.
        document.querySelector('button[aria-label="Close onboarding"]')?.click();
        const settings = [...document.querySelectorAll('nav[aria-label="Main"] button')].find(
          (b) => [b.getAttribute('aria-label'), b.getAttribute('title'), b.textContent].includes('Settings'),
        );
        settings?.click();
        const out = [...document.querySelectorAll('main button')].find((b) => b.textContent === 'Sign Out');
        out?.click();
        return !!out;
      }),
    { what: 'Sign Out' },
  );
  await waitFor(() => app.session.execute(() => !document.querySelector('nav[aria-label="Main"]')), {
    what: 'the sign-in screen',
  });
}

// Through the automation only to sign out (tokens an earlier run left in the
// keyring would open the frame) and to sign in.
const screen = [];
const frame = [];
{
  const app = await App.start({ signIn: false });
  await waitFor(
    () =>
      app.session.execute(
        () =>
          performance.getEntriesByName('brindlecot:sign-in').length +
            performance.getEntriesByName('brindlecot:frame').length >
          0,
      ),
    { what: 'a first screen' },
  );
  if (await signedIn(app)) await signOut(app);
  await app.quit();
  await app.stop();
}
const bare = [];
for (let i = 0; i < STARTS; i++) {
  const floor = await startFloor({ renderer: rendererOfUsers() });
  await floor.stop();
  bare.push(floor);
  screen.push(await timedStart('brindlecot:sign-in'));
}
{
  const app = await App.start({ signIn: true });
  await app.quit();
  await app.stop();
}
for (let i = 0; i < STARTS; i++) frame.push(await timedStart('brindlecot:frame'));
{
  const app = await App.start({ signIn: false });
  await signOut(app);
  await app.quit();
  await app.stop();
}

const median = (runs, key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
const line = (label, runs, target) => {
  const total = median(runs, 'total');
  const parts = ['native', 'page', 'render'].map((k) => `${k} ${median(runs, k).toFixed(0)}`).join(' + ');
  const verdict = target ? `   (target: under ${target} ms): ${total < target ? 'met' : 'missed'}` : '';
  return (
    `  ${label.padEnd(21)} median ${String(total.toFixed(0)).padStart(4)} ms of ${runs.length} (${parts} ms), ` +
    `slowest ${Math.max(...runs.map((r) => r.total)).toFixed(0)} ms${verdict}`
  );
};
const renderer = rendererOfUsers() === undefined ? 'DMA-BUF' : 'shared-memory';
console.log(`startup (program start to the first frame drawn; Xvfb, devstack on loopback; ${renderer} renderer)`);
console.log(line('bare WebKitGTK window', bare));
console.log(line('sign-in screen', screen, 1000));
console.log(line('signed-in frame', frame, 1500));
