// Memory of the real program and everything below it (WebKit's web and
// network processes, the sandbox's D-Bus proxy), development build under
// Xvfb against the devstack:
//   idle:  signed in, the AI chat view open, after things settle;
//   after: a 20,000-delta answer streamed into a chat and a chat of 2,000
//          messages opened, then back to an empty chat and settled again
//          (75 s: a closed chat's messages stay cached for a minute).
// Resident memory is counted both as the plain sum of each process's RSS
// (shared libraries counted in every process) and as PSS (each shared page
// split between the processes that map it), which is what the processes
// together take.

import { App } from '../../e2e/lib/app.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';
import { appProcess, treeMemory } from '../lib/procs.mjs';

const SETTLE_MS = 8000;
// After the work: past the minute a closed chat's messages stay cached.
const SETTLE_AFTER_MS = 75000;
const MESSAGES = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const app = await App.start();
const session = app.session;
const exec = (fn, ...args) => session.execute(fn, ...args);
let idle;
let after;
try {
  const { pid } = appProcess();
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the development hooks' });
  const newChat = async () => {
    await waitFor(
      () =>
        exec(() => {
          const button = document.querySelector('button[aria-label="New chat"]');
          if (!button || button.disabled) return false;
          button.click();
          return true;
        }),
      { what: 'New chat' },
    );
    await waitFor(() => exec(() => !!document.querySelector('textarea[aria-label="Message"]')), { what: 'a new chat' });
  };
  await newChat();
  await sleep(SETTLE_MS);
  idle = treeMemory(pid);

  // A long answer streamed into the view.
  await waitFor(() => exec(() => document.querySelector('select[aria-label="Provider"]')?.value || null), {
    what: 'a provider',
  });
  await exec(() => {
    const field = document.querySelector('textarea[aria-label="Message"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, '#deltas-20000 memory');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('button[aria-label="Send"]').click();
  });
  await waitFor(
    () =>
      exec(
        () =>
          !document.querySelector('[data-streaming]') &&
          !!document.querySelector('[data-role="assistant"]') &&
          !!document.querySelector('button[aria-label="Send"]'),
      ),
    { what: 'the answer stored', timeout: 120000 },
  );

  // A long chat opened.
  let chatId = null;
  for (let from = 0; from < MESSAGES; from += 250) {
    chatId = await session.executeAsync(
      (n, id, from, done) => window.__BRINDLECOT_DEV__.seedChat(n, id, from).then(done, (e) => done({ error: String(e) })),
      250,
      chatId,
      from,
    );
    if (chatId?.error) throw new Error(chatId.error);
  }
  // The list of chats learns of the new one, as a user's would, before it opens.
  await newChat();
  await waitFor(
    () =>
      exec(() =>
        [...document.querySelectorAll('aside[aria-label="Chats"] li')].some((li) => li.textContent.startsWith('Seeded')),
      ),
    { what: 'the seeded chat in the list' },
  );
  await exec((id) => window.__BRINDLECOT_DEV__.openChat(id), chatId);
  await waitFor(
    () => exec(() => document.querySelector('header h2')?.textContent.startsWith('Seeded') && !!document.querySelector('[data-message-id]')),
    { what: 'the long chat on screen' },
  );
  const peak = treeMemory(pid);

  await newChat();
  await sleep(SETTLE_AFTER_MS);
  after = { ...treeMemory(pid), peak };
} finally {
  await app.quit();
  await app.stop();
}

const mb = (x) => `${x.toFixed(0)} MB`;
const ratio = after.pssMb / idle.pssMb;
const each = (m) => m.processes.filter((p) => p.pssMb >= 1).map((p) => `${p.name} ${p.pssMb.toFixed(0)}`).join(', ');
console.log(`memory (the program and the ${idle.processes.length} processes below it)`);
console.log(`  idle, chat view open        PSS ${mb(idle.pssMb)}   RSS sum ${mb(idle.rssMb)}   (target: under 250 MB): ${idle.pssMb < 250 ? 'met' : 'missed'}`);
console.log(`  during the work (peak seen) PSS ${mb(after.peak.pssMb)}   RSS sum ${mb(after.peak.rssMb)}`);
console.log(
  `  after the work, settled     PSS ${mb(after.pssMb)}   RSS sum ${mb(after.rssMb)}   ` +
    `${ratio.toFixed(2)}x idle (target: within 1.10x): ${ratio <= 1.1 ? 'met' : 'missed'}`,
);
console.log(`  PSS by process, idle (MB)   ${each(idle)}`);
console.log(`  PSS by process, after (MB)  ${each(after)}`);
