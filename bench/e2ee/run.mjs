// Measures the content reader in the real webview: 500 chat (group-key)
// messages and 500 direct (per-device) messages, read the first time with
// a fresh session and again with the keys held, next to one vault unlock;
// and the chat messages read with each sender's signature checked.
// Then the direct-message thread itself: Mia, in the encrypted Beta Labs
// account, opens a thread of 500 per-device messages with Bea, first with
// the session's keys dropped (the vault unlocks again) and then again.

import { App } from '../../e2e/lib/app.mjs';
import { pageHelpers } from '../../e2e/lib/page.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';

const COUNT = 500;
const BETA = '10000000-0000-4000-8000-00000000000b';
const BEA = '00000000-0000-4000-8000-000000000005';
const app = await App.start();
let t;
// The thread in the view.
const opens = { first: [], again: [] };
try {
  const exec = (fn, ...args) => app.session.execute(fn, ...args);
  const call = (name, ...args) =>
    app.session.executeAsync(
      (name, args, done) =>
        window.__BRINDLECOT_DEV__[name](...args).then(
          (v) => done({ v }),
          (e) => done({ error: String(e) }),
        ),
      name,
      args,
    );
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
  // The reader on its own, with keys of its own (the session's are left alone).
  t = (await call('benchContentReader', COUNT)).v ?? { error: 'the reader benchmark failed' };
  await pageHelpers(app).switchAccount(BETA);
  // A first visit to the account shows its getting-started checklist over the view.
  await waitFor(() => exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click() ?? true), {
    what: 'the checklist closed',
  });
  // Seeding fails until this device is registered for the account.
  await waitFor(async () => !(await call('seedDirectMessages', BEA, 1, 0)).error || null, {
    what: 'this device registered',
    timeout: 60000,
  });
  for (let from = 1; from < COUNT; from += 50) {
    const r = await call('seedDirectMessages', BEA, Math.min(50, COUNT - from), from);
    if (r.error) throw new Error(r.error);
  }
  const last = `Direct message ${COUNT - 1}`;
  for (let i = 0; i < 3; i++) {
    for (const [kind, drop] of [['first', true], ['again', false]]) {
      const r = await call('timeThreadOpen', BEA, last, drop);
      if (r.error) {
        await app.screenshot('bench-e2ee-thread');
        const shown = await exec(() =>
          [...document.querySelectorAll('[data-testid="thread"] [data-bubble]')].slice(-2).map((b) => b.textContent),
        );
        throw new Error(`${r.error}; the thread ends with ${JSON.stringify(shown)}`);
      }
      opens[kind].push(r.v);
    }
  }
} finally {
  await app.quit();
  await app.stop();
}

if (t.error || !t.allRead) {
  console.error('the benchmark did not read every message', t);
  process.exit(1);
}
const per = (ms) => `${((ms / COUNT) * 1000).toFixed(0)} µs/message`;
console.log('e2ee (content reader in the real webview, 500 messages each)');
console.log(`  vault unlock                ${t.vaultUnlock.toFixed(0)} ms`);
console.log(`  chat, first open            ${t.groupFirst.toFixed(0)} ms (${per(t.groupFirst)})   (target: vault unlock + 100 ms)`);
console.log(`  chat, again                 ${t.groupAgain.toFixed(0)} ms (${per(t.groupAgain)})   (target: under 1 ms/message)`);
console.log(`  direct messages, first open ${t.dmFirst.toFixed(0)} ms (${per(t.dmFirst)})   (target: vault unlock + 100 ms)`);
console.log(`  chat with signatures, first ${t.groupSignedFirst.toFixed(0)} ms (${per(t.groupSignedFirst)})   (target: at most 1 ms/message)`);
console.log(`  chat with signatures, again ${t.groupSignedAgain.toFixed(0)} ms (${per(t.groupSignedAgain)})   (target: under 1 ms/message)`);
console.log(`  chat with signatures, first, checked in the page (WebCrypto) ${t.groupSignedInPage.toFixed(0)} ms (${per(t.groupSignedInPage)})`);
console.log(`  chat key renewed for 50 members × 3 devices  ${t.rotation.toFixed(0)} ms   (target: under 2 s)`);
console.log(`  direct messages, again      ${t.dmAgain.toFixed(0)} ms (${per(t.dmAgain)})   (target: under 1 ms/message)`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const firstOpen = median(opens.first);
const again = median(opens.again);
// What the first open adds to an open with the keys held is its reading:
// the vault unlock, the key import and the newest page's key agreements.
const reading = firstOpen - again;
const target = t.vaultUnlock + 100;
console.log(`  thread of ${COUNT} direct messages in the view (median of 3, newest message on screen)`);
console.log(`    first open (keys dropped, vault unlocked again)  ${firstOpen.toFixed(0)} ms`);
console.log(`    open again (keys held)                           ${again.toFixed(0)} ms   (${((again / COUNT) * 1000).toFixed(0)} µs/message held)`);
console.log(
  `    reading on first open (first − again)           ${reading.toFixed(0)} ms   (target: vault unlock + 100 ms = ${target.toFixed(0)} ms): ${reading <= target ? 'met' : 'missed'}`,
);
