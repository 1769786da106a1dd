// Opening a long conversation from the local copy, in the real window
// against the devstack: a direct thread of 2,000 messages in the encrypted
// Beta Labs account, from the navigation to its newest message on screen,
// side by side in one run:
//   from the copy, the backend down:  what the copy alone gives;
//   from the copy, the backend up:    the copy shows first, the backend's
//                                     rows (read and decrypted) follow;
//   without a copy:                   the backend's rows, read and decrypted.
// Each opening comes after the thread left the query cache (as a minute
// after it was last shown), with the session's keys held.

import { App, fault } from '../../e2e/lib/app.mjs';
import { pageHelpers } from '../../e2e/lib/page.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';

const COUNT = Number(process.env.BENCH_COUNT ?? 2000);
const RUNS = 5;
const BETA = '10000000-0000-4000-8000-00000000000b';
const BEA = '00000000-0000-4000-8000-000000000005';
const app = await App.start();
const exec = (fn, ...args) => app.session.execute(fn, ...args);
const call = (name, ...args) =>
  app.session.executeAsync(
    (name, args, done) =>
      Promise.resolve(window.__BRINDLECOT_DEV__[name](...args)).then(
        (v) => done({ v }),
        (e) => done({ error: String(e) }),
      ),
    name,
    args,
  );
const must = async (name, ...args) => {
  const r = await call(name, ...args);
  if (r.error) throw new Error(`${name}: ${r.error}`);
  return r.v;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const times = { down: [], up: [], none: [] };
try {
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
  await pageHelpers(app).switchAccount(BETA);
  await pageHelpers(app).securityKeyReady();
  await waitFor(async () => !(await call('seedDirectMessages', BEA, 1, 0)).error || null, {
    what: 'this device registered',
    timeout: 60000,
  });
  for (let from = 1; from < COUNT; from += 100) await must('seedDirectMessages', BEA, Math.min(100, COUNT - from), from);
  const last = `Direct message ${COUNT - 1}`;
  // Once through with the backend, so the session's keys are held.
  await must('timeThreadOpen', BEA, last, false);
  for (let i = 0; i < RUNS; i++) {
    const kept = await must('seedLocalCopy', BEA, true);
    if (kept !== COUNT) throw new Error(`the copy holds ${kept} messages`);
    for (const kind of ['down', 'up']) {
      if (kind === 'down') await fault({ service: 'backend', mode: 'down' });
      await exec(() => window.__BRINDLECOT_DEV__.forgetReadMessages());
      times[kind].push(await must('timeThreadOpen', BEA, last, false));
      if (kind === 'down') await fault(null);
    }
    await must('seedLocalCopy', BEA, false);
    await exec(() => window.__BRINDLECOT_DEV__.forgetReadMessages());
    times.none.push(await must('timeThreadOpen', BEA, last, false));
  }
} finally {
  await fault(null).catch(() => undefined);
  await app.quit().catch(() => undefined);
  await app.stop();
}

const line = (what, xs) =>
  console.log(`  ${what.padEnd(34)} median ${median(xs).toFixed(0).padStart(4)} ms  (${xs.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`search, in the window (a direct thread of ${COUNT} messages, ${RUNS} runs)`);
line('open from the copy, backend down', times.down);
line('open from the copy, backend up', times.up);
line('open without a copy', times.none);
console.log(`  target: under 100 ms to the newest message from the copy: ${median(times.down) < 100 && median(times.up) < 100 ? 'met' : 'NOT met'}`);
