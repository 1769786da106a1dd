// Measures the content reader in the real webview: 500 chat (group-key)
// messages and 500 direct (per-device) messages, read the first time with
// a fresh session and again with the keys held, next to one vault unlock.

import { App } from '../../e2e/lib/app.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';

const COUNT = 500;
const app = await App.start({ signIn: false });
let t;
try {
  await waitFor(() => app.session.execute(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
  t = await app.session.executeAsync(
    (count, done) => window.__BRINDLECOT_DEV__.benchContentReader(count).then(done, (e) => done({ error: String(e) })),
    COUNT,
  );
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
console.log(`  direct messages, again      ${t.dmAgain.toFixed(0)} ms (${per(t.dmAgain)})   (target: under 1 ms/message)`);
