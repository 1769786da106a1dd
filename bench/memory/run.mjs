// Memory of the real program and everything below it (WebKit's web and
// network processes, the sandbox's D-Bus proxy), development build under
// Xvfb against the devstack, next to a bare WebKitGTK window in the same run:
//   floor:  the bare window (bench/floor) showing a page of two lines;
//   idle:   signed in, the AI chat view open, after things settle;
//   after:  a 20,000-delta answer streamed into a chat and a chat of 2,000
//           messages opened, then back to an empty chat and settled again
//           (75 s: a closed chat's messages stay cached for a minute);
//   light use: an hour of light use in about five minutes (20 chats opened
//           and closed, 100 answers streamed, 100 direct messages received
//           in an open thread), back to an empty chat and settled;
//   hidden: the window closed to the tray for 60 s.
// Resident memory is counted both as the plain sum of each process's RSS
// (shared libraries counted in every process) and as PSS (each shared page
// split between the processes that map them), which is what the processes
// together take.
//
// The program is measured as a user without a GPU runs it: with WebKit's
// shared-memory renderer, which it picks itself outside automation (under
// automation it keeps the DMA-BUF one, whose WebDriver screenshots work), so
// the run sets the renderer (and the journeys' App then takes no screenshots).
//
// --levers also measures idle and after the work with a lever taken back
// (WebKit's memory settings, JavaScriptCore's optimising tiers, the
// renderer), one start each, for the record.

import { App } from '../../e2e/lib/app.mjs';
import { rest, tokenFor } from '../../e2e/lib/backend.mjs';
import { pageHelpers } from '../../e2e/lib/page.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';
import { startFloor } from '../lib/floor.mjs';
import { appProcess, treeMemory } from '../lib/procs.mjs';

const SETTLE_MS = 8000;
// After the work: past the minute a closed chat's messages stay cached.
const SETTLE_AFTER_MS = 75000;
const HIDDEN_MS = 60000;
const MESSAGES = 2000;
const LIGHT_CHATS = 20;
const ANSWERS_PER_CHAT = 5;
const RECEIVED = 100;
// The pauses of a person reading, which make the light use last about five minutes.
const READ_ANSWER_MS = 1500;
const BETWEEN_MESSAGES_MS = 1000;
const OLIVIA = '00000000-0000-4000-8000-000000000001';
const MIA = '00000000-0000-4000-8000-000000000003';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const levers = process.argv.includes('--levers');

// What a user without a GPU gets (see above).
const USER_RENDERER = { WEBKIT_DISABLE_DMABUF_RENDERER: '1' };

// Runs `fn` with `env` set (null: unset) and puts the environment back.
async function withEnv(env, fn) {
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  for (const [k, v] of Object.entries(env)) {
    if (v === null) delete process.env[k];
    else process.env[k] = v;
  }
  try {
    return await fn();
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

async function floor() {
  const bare = await startFloor();
  try {
    await sleep(SETTLE_MS);
    return treeMemory(bare.pid);
  } finally {
    await bare.stop();
  }
}

/** One start of the program; `light` adds the light use and the hidden window. */
async function program({ light }) {
  const app = await App.start();
  const session = app.session;
  const { exec, press, until } = pageHelpers(app);
  const found = {};
  try {
    const { pid } = appProcess();
    await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
    await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the development hooks' });
    // Creates a chat and waits for its pane (a new field, not the one of the
    // chat before it).
    const newChat = async () => {
      await exec(() => {
        const field = document.querySelector('textarea[aria-label="Message"]');
        if (field) field.dataset.before = '';
      });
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
      await waitFor(
        () => exec(() => !!document.querySelector('textarea[aria-label="Message"]:not([data-before])')),
        { what: 'a new chat' },
      );
    };
    // Asks `question` ("#deltas-N:word …") and waits until its answer, which
    // starts with "word0", is stored in the view.
    const ask = async (question) => {
      const first = `${/#deltas-\d+(?::(\w+))?/.exec(question)[1] ?? 'word'}0 `;
      await exec((question) => {
        const field = document.querySelector('textarea[aria-label="Message"]');
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, question);
        field.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('button[aria-label="Send"]').click();
      }, question);
      await waitFor(
        () =>
          exec(
            (first) =>
              !document.querySelector('[data-streaming]') &&
              [...document.querySelectorAll('[data-role="assistant"]')].some((row) => row.textContent.includes(first)) &&
              !!document.querySelector('button[aria-label="Send"]'),
            first,
          ),
        { what: `the answer to "${question}" stored`, timeout: 120000 },
      );
    };
    await newChat();
    await sleep(SETTLE_MS);
    found.idle = treeMemory(pid);

    // A long answer streamed into the view.
    await waitFor(() => exec(() => document.querySelector('select[aria-label="Provider"]')?.value || null), {
      what: 'a provider',
    });
    await ask('#deltas-20000 memory');  // word0 word1 …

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
    found.peak = treeMemory(pid);

    await newChat();
    await sleep(SETTLE_AFTER_MS);
    found.after = treeMemory(pid);
    if (!light) return found;

    // An hour of light use: short chats, each opened and left...
    const started = Date.now();
    for (let c = 0; c < LIGHT_CHATS; c++) {
      await newChat();
      for (let a = 0; a < ANSWERS_PER_CHAT; a++) {
        await ask(`#deltas-300:light${c}x${a} question ${a}`);
        await sleep(READ_ANSWER_MS);
      }
    }
    // ...and direct messages arriving in the open thread.
    const olivia = await tokenFor('olivia.owner@acme.example');
    const say = (text) =>
      rest(olivia, 'desktop_direct_messages', {
        method: 'POST',
        body: { sender_id: OLIVIA, recipient_id: MIA, content: { plaintext: text } },
      });
    await say('Light use: first of the day');
    await press('nav[aria-label="Main"] button', 'Team Chat');
    await pageHelpers(app).openTab('DMs');
    await until('the thread with Olivia', () =>
      exec(() => {
        const row = [...document.querySelectorAll('ul button')].find((b) => b.textContent.includes('Olivia'));
        row?.click();
        return !!document.querySelector('textarea[aria-label="Message"]') && !!row;
      }),
    );
    for (let m = 1; m < RECEIVED; m++) {
      await say(`Light use: message ${m} of the hour`);
      await sleep(BETWEEN_MESSAGES_MS);
    }
    await until('the last message in the thread', () =>
      exec((text) => document.body.textContent.includes(text), `message ${RECEIVED - 1} of the hour`),
    );
    found.lightSeconds = (Date.now() - started) / 1000;
    await press('nav[aria-label="Main"] button', 'AI Chat');
    await newChat();
    await sleep(SETTLE_AFTER_MS);
    found.light = treeMemory(pid);

    // Closed to the tray.
    await app.call('shell:window_close');
    await sleep(HIDDEN_MS);
    found.hidden = treeMemory(pid);
    return found;
  } finally {
    await app.quit();
    await app.stop();
  }
}

const bare = await withEnv(USER_RENDERER, floor);
const shipped = await withEnv(USER_RENDERER, () => program({ light: true }));
const variants = [];
if (levers) {
  variants.push(['without WebKit memory settings', await withEnv({ ...USER_RENDERER, BRINDLECOT_WEBKIT_TUNING: 'off' }, () => program({ light: false }))]);
  variants.push(['JavaScriptCore DFG and FTL on', await withEnv({ ...USER_RENDERER, JSC_useDFGJIT: '1', JSC_useFTLJIT: '1' }, () => program({ light: false }))]);
  variants.push(['DMA-BUF renderer (software GL)', await withEnv({ WEBKIT_DISABLE_DMABUF_RENDERER: null }, () => program({ light: false }))]);
  variants.push(['DMA-BUF, no memory settings', await withEnv({ WEBKIT_DISABLE_DMABUF_RENDERER: null, BRINDLECOT_WEBKIT_TUNING: 'off' }, () => program({ light: false }))]);
  const floorDmabuf = await withEnv({ WEBKIT_DISABLE_DMABUF_RENDERER: null }, floor);
  variants.push(['bare window, DMA-BUF renderer', { idle: floorDmabuf }]);
}

const mb = (x) => `${x.toFixed(0)} MB`.padStart(6);
const each = (m) => m.processes.filter((p) => p.pssMb >= 1).map((p) => `${p.name} ${p.pssMb.toFixed(0)}`).join(', ');
const { idle, peak, after, light, hidden } = shipped;
const ratio = (m) => m.pssMb / idle.pssMb;
const verdict = (ok) => (ok ? 'met' : 'missed');
console.log(`memory (the program and the ${idle.processes.length} processes below it; shared-memory renderer)`);
console.log(`  bare WebKitGTK window      PSS ${mb(bare.pssMb)}   RSS sum ${mb(bare.rssMb)}   (the floor)`);
console.log(
  `  idle, chat view open       PSS ${mb(idle.pssMb)}   RSS sum ${mb(idle.rssMb)}   ` +
    `floor + ${mb(idle.pssMb - bare.pssMb).trim()}   (target: under 250 MB): ${verdict(idle.pssMb < 250)}`,
);
console.log(`  during the work (peak)     PSS ${mb(peak.pssMb)}   RSS sum ${mb(peak.rssMb)}`);
console.log(
  `  after the work, settled    PSS ${mb(after.pssMb)}   RSS sum ${mb(after.rssMb)}   ` +
    `${ratio(after).toFixed(2)}x idle (target: within 1.10x): ${verdict(ratio(after) <= 1.1)}`,
);
console.log(
  `  after light use, settled   PSS ${mb(light.pssMb)}   RSS sum ${mb(light.rssMb)}   ` +
    `${ratio(light).toFixed(2)}x idle (target: within 1.10x): ${verdict(ratio(light) <= 1.1)}   ` +
    `(${shipped.lightSeconds.toFixed(0)} s of use)`,
);
console.log(`  hidden in the tray, 60 s   PSS ${mb(hidden.pssMb)}   RSS sum ${mb(hidden.rssMb)}   ${ratio(hidden).toFixed(2)}x idle`);
console.log(`  PSS by process (MB)`);
console.log(`    bare window              ${each(bare)}`);
console.log(`    idle                     ${each(idle)}`);
console.log(`    after light use          ${each(light)}`);
console.log(`    hidden                   ${each(hidden)}`);
for (const [label, m] of variants) {
  const tail = m.after ? `   after the work PSS ${mb(m.after.pssMb)} (${(m.after.pssMb / m.idle.pssMb).toFixed(2)}x)` : '';
  console.log(`  ${label.padEnd(34)} idle PSS ${mb(m.idle.pssMb)}${tail}   web process ${m.idle.processes.find((p) => p.name.startsWith('WebKitWebProc'))?.pssMb.toFixed(0)} MB`);
}
