// The chat view in the real window against the devstack, side by side in
// one run:
//   streaming: 20,000 deltas through the bridge with no view, then the same
//              answer into the chat view: time until the last delta is on
//              screen, and the longest gap between frames while streaming;
//   floor:     the same window with a bare page of paragraphs, one appended
//              and scrolled into view each frame: what a frame costs here
//              before any app code;
//   opening:   a chat of 2,000 messages, from the click to the first paint
//              of its list (three chats, each opened once).

import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

import { App } from '../../e2e/lib/app.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';

const DELTAS = 20000;
const MESSAGES = 2000;
const app = await App.start();
const session = app.session;

// Where the processor time of the page's process went while something ran:
// how long its main thread ran and how long it was ready to run but waited
// for a core (the kernel's schedstat), and what its software GL threads
// (Mesa's llvmpipe, compositing and painting without a GPU) used.
const webProcess = (() => {
  try {
    return execFileSync('pgrep', ['-n', 'WebKitWebProces']).toString().trim();
  } catch {
    return null;
  }
})();
function processorTime() {
  if (!webProcess) return null;
  try {
    const [ran, waited] = readFileSync(`/proc/${webProcess}/task/${webProcess}/schedstat`, 'utf8')
      .split(' ')
      .map(Number);
    let gl = 0;
    for (const task of readdirSync(`/proc/${webProcess}/task`)) {
      const stat = readFileSync(`/proc/${webProcess}/task/${task}/stat`, 'utf8');
      if (!stat.includes('(llvmpipe')) continue;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      gl += (Number(fields[11]) + Number(fields[12])) * 10; // clock ticks of 10 ms
    }
    return { ran: ran / 1e6, waited: waited / 1e6, gl };
  } catch {
    return null;
  }
}
async function accounted(run) {
  const before = processorTime();
  const result = await run();
  const after = processorTime();
  if (before && after && !result?.error)
    result.cpu = { ran: after.ran - before.ran, waited: after.waited - before.waited, gl: after.gl - before.gl };
  return result;
}
let bare;
let view;
let floor;
let later;
let rich;
let plain;
let plainRich;
const opens = [];

// Opens a new chat and streams the answer of DELTAS pieces into it: the time
// until its last piece is on screen, and meanwhile the gaps between frames
// and the longest stretch the page's main thread was busy.
async function streamIntoView(word, { question = `#deltas-${DELTAS}:${word} view`, last = `${word}${DELTAS - 1}` } = {}) {
  const chatsBefore = await session.execute(() => document.querySelectorAll('aside[aria-label="Chats"] li').length);
  await waitFor(
    () =>
      session.execute(() => {
        const button = document.querySelector('button[aria-label="New chat"]');
        if (!button || button.disabled) return false;
        button.click();
        return true;
      }),
    { what: 'the New chat button' },
  );
  // The chat open until now has a composer too: the new chat is open once
  // the list has it and the button is free again (both come in one render).
  await waitFor(
    () =>
      session.execute(
        (before) =>
          document.querySelectorAll('aside[aria-label="Chats"] li').length > before &&
          !document.querySelector('button[aria-label="New chat"]').disabled &&
          !document.querySelector('[data-message-id]') &&
          !!document.querySelector('textarea[aria-label="Message"]'),
        chatsBefore,
      ),
    { what: 'the new chat' },
  );
  await waitFor(() => session.execute(() => document.querySelector('select[aria-label="Provider"]')?.value || null), {
    what: 'a provider',
  });
  return measureStream(question, last, false);
}

// The same answer written into a plain element as it arrives (the floor the
// streaming targets are measured against): no Markdown, no React, no list.
async function streamPlain(word, { question = `#deltas-${DELTAS}:${word} plain`, last = `${word}${DELTAS - 1}` } = {}) {
  const result = await measureStream(question, last, true);
  await session.execute(() => window.__BRINDLECOT_DEV__.benchPlainDone());
  return result;
}

// Sends `question` (into the chat view, or with `plain` into a plain
// element) and measures until `last` is on screen: frames, the gaps between
// them and the longest stretch the page's main thread was busy.
function measureStream(question, last, plain) {
  return accounted(() =>
    session.executeAsync(
      (question, last, plain, done) => {
        // The bench's own timers and frames use the originals; the page's are timed.
        const raf = window.requestAnimationFrame.bind(window);
        const timeout = window.setTimeout.bind(window);
        const ipc = window.__BRINDLECOT_IPC__;
        const receive = ipc.receive;
        // The page's own script in each frame: the frame callbacks, timers and bridge messages
        // it ran since the frame before (React's effects, run from its own message tasks, and
        // microtasks after a callback returns are not counted).
        let script = 0;
        const perFrame = [];
        const timed =
          (fn) =>
          (...args) => {
            const at = performance.now();
            try {
              return fn(...args);
            } finally {
              script += performance.now() - at;
            }
          };
        window.requestAnimationFrame = (cb) => raf(timed(cb));
        window.setTimeout = (cb, ...rest) => (typeof cb === 'function' ? timeout(timed(cb), ...rest) : timeout(cb, ...rest));
        ipc.receive = timed(receive);
        const finish = (result) => {
          window.requestAnimationFrame = raf;
          window.setTimeout = timeout;
          ipc.receive = receive;
          done(result);
        };
        let maxGap = 0;
        let frames = 0;
        let lastOnScreen = null;
        let prev = null;
        let t0 = null;
        let ended = false;
        // Reads only the last block drawn, so watching costs the page little.
        const shows = () => {
          if (plain) {
            // The last paragraph, or the one before when the text ended on a blank line.
            const end = document.querySelector('[data-bench-plain] p:last-child');
            return !!(end?.textContent || end?.previousElementSibling?.textContent)?.includes(last);
          }
          const streaming = document.querySelector('[data-streaming]');
          const scope = streaming ?? [...document.querySelectorAll('[data-role="assistant"]')].at(-1);
          const blocks = scope?.querySelectorAll('.bc-markdown');
          return !!blocks?.[blocks.length - 1]?.textContent.includes(last);
        };
        const finished = () => (plain ? ended : !!document.querySelector('button[aria-label="Send"]'));
        // The main thread's longest busy stretch: a chain of zero-delay timers,
        // each as late as the page was busy before it could run.
        let longestTask = 0;
        const watch = () => {
          const at = performance.now();
          timeout(() => {
            longestTask = Math.max(longestTask, performance.now() - at);
            if (lastOnScreen === null) watch();
          }, 0);
        };
        const trace = [];
        const tick = (now) => {
          trace.push(Math.round(now - t0));
          if (lastOnScreen === null) perFrame.push(script);
          script = 0;
          if (prev !== null && lastOnScreen === null) maxGap = Math.max(maxGap, now - prev);
          prev = now;
          frames++;
          if (lastOnScreen === null && shows()) lastOnScreen = now;
          if (lastOnScreen !== null && finished()) {
            const sorted = perFrame.slice(1).sort((a, b) => a - b);
            const scriptP95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] ?? 0;
            finish({ lastOnScreen: lastOnScreen - t0, maxGap, longestTask, frames, trace, scriptP95 });
            return;
          }
          if (now - t0 > 120000) return finish({ error: 'timed out', frames });
          raf(tick);
        };
        if (!plain) {
          const field = document.querySelector('textarea[aria-label="Message"]');
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, question);
          field.dispatchEvent(new Event('input', { bubbles: true }));
        }
        timeout(() => {
          t0 = performance.now();
          script = 0;
          if (plain)
            window.__BRINDLECOT_DEV__.benchPlainStream(question).then(
              () => (ended = true),
              (e) => finish({ error: String(e) }),
            );
          else document.querySelector('button[aria-label="Send"]').click();
          watch();
          raf(tick);
        }, 50);
      },
      question,
      last,
      plain,
    ),
  );
}
try {
  await session.execute(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await waitFor(() => session.execute(() => !!window.__BRINDLECOT_DEV__), {
    what: 'the development hooks',
  });

  bare = await session.executeAsync(
    (q, done) => window.__BRINDLECOT_DEV__.benchBareStream(q).then(done, (e) => done({ error: String(e) })),
    `#deltas-${DELTAS} bare`,
  );

  // The first answer in this window, then a later one: the first also
  // pays for the page compiling the parser and the compositor's software
  // GL compiling what it draws with.
  // Each answer its own words, so no drawing done for one serves another.
  view = await streamIntoView('word');
  later = await streamIntoView('later');
  // About 100 KB of Markdown with 50 code blocks and 20 formulas: the
  // highlighting and the typesetting must not be where the stalls are.
  rich = await streamIntoView('rich', { question: '#rich-100k view', last: 'rich-answer-end' });
  plain = await streamPlain('plain');
  plainRich = await streamPlain('rich', { question: '#rich-100k plain', last: 'rich-answer-end' });

  // What a frame costs this window with no app code in it: a page of the
  // same paragraphs, one more appended and scrolled into view each frame.
  floor = await accounted(() =>
    session.executeAsync((frames, done) => {
      const box = document.createElement('div');
      box.style.cssText =
        'position:fixed;inset:48px 0 0 260px;overflow-y:auto;padding:16px 24px;z-index:99;' +
        'background:#fff;font:13px/1.6 sans-serif';
      const words = (from) => Array.from({ length: 40 }, (_, j) => `word${from + j}`).join(' ');
      for (let i = 0; i < 300; i++) box.appendChild(document.createElement('p')).textContent = words(i * 40);
      document.body.appendChild(box);
      const gaps = [];
      let prev = null;
      // The first gap is the new page's own first paint, not an append.
      let first = true;
      // As in the chat view: the longest the main thread was busy.
      let longestTask = 0;
      let watching = false;
      const watch = () => {
        const at = performance.now();
        setTimeout(() => {
          if (watching) longestTask = Math.max(longestTask, performance.now() - at);
          if (gaps.length < frames) watch();
        }, 0);
      };
      watch();
      const tick = (now) => {
        if (prev !== null && !first) gaps.push(now - prev);
        if (prev !== null) {
          first = false;
          watching = true;
        }
        prev = now;
        if (gaps.length === frames) {
          box.remove();
          gaps.sort((a, b) => a - b);
          return done({ median: gaps[gaps.length >> 1], longest: gaps.at(-1), longestTask });
        }
        box.appendChild(document.createElement('p')).textContent = words(gaps.length * 40);
        box.scrollTop = box.scrollHeight;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, view.frames ?? 60),
  );

  for (let i = 0; i < 3; i++) {
    // Seeded in steps, each well inside the driver's script time limit.
    let chatId;
    for (let from = 0; from < MESSAGES; from += 250) {
      chatId = await session.executeAsync(
        (n, id, from, done) =>
          window.__BRINDLECOT_DEV__.seedChat(n, id, from).then(done, (e) => done({ error: String(e) })),
        250,
        chatId ?? null,
        from,
      );
      if (chatId?.error) throw new Error(chatId.error);
    }
    // The list of chats knows the new one before it is opened, as a user's would.
    await session.execute(() => document.querySelector('button[aria-label="New chat"]').click());
    await waitFor(
      () =>
        session.execute(
          (title) =>
            !document.querySelector('button[aria-label="New chat"]').disabled &&
            [...document.querySelectorAll('aside[aria-label="Chats"] li')].some((li) =>
              li.textContent.startsWith(title),
            ),
          'Seeded',
        ),
      { what: 'the seeded chat in the list, and the new chat open' },
    );
    opens.push(
      await session.executeAsync((id, done) => {
        const t0 = performance.now();
        window.__BRINDLECOT_DEV__.openChat(id);
        const check = () => {
          const shown = document.querySelectorAll('[data-message-id]').length;
          if (shown > 0 && document.querySelector('header h2')?.textContent.startsWith('Seeded')) {
            // The frame after the one that has the rows is the painted one.
            requestAnimationFrame(() => done({ ms: performance.now() - t0, rows: shown }));
            return;
          }
          if (performance.now() - t0 > 20000) {
            return done({
              error: 'timed out',
              rows: shown,
              title: document.querySelector('header h2')?.textContent,
              body: document.querySelector('main')?.textContent.slice(0, 300),
            });
          }
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }, chatId),
    );
  }
} finally {
  await app.quit();
  await app.stop();
}

if ([bare, view, later, rich, plain, plainRich, ...opens].some((r) => r?.error)) {
  console.error('the benchmark did not complete', { bare, view, later, rich, plain, plainRich, opens });
  process.exit(1);
}
const openMs = opens.map((o) => o.ms).sort((a, b) => a - b);
// BENCH_TRACE=1 prints each frame's time (ms after the send) while streaming.
if (process.env.BENCH_TRACE) console.log(JSON.stringify({ first: view.trace, later: later.trace }));
// The median gap between frames until the last delta was on screen.
const medianGap = (v) => {
  const gaps = v.trace
    .filter((t) => t <= v.lastOnScreen)
    .map((t, i, all) => t - (all[i - 1] ?? t))
    .slice(1)
    .sort((a, b) => a - b);
  return gaps[gaps.length >> 1];
};
const streamed = (label, v) => {
  console.log(
    `  ${label.padEnd(32)} ${v.lastOnScreen.toFixed(0)} ms to the last delta on screen ` +
      `(${(v.lastOnScreen / bare.ms).toFixed(2)}x the bridge), ${v.frames} frames`,
  );
  console.log(`    frame gaps while streaming     longest ${v.maxGap.toFixed(0)} ms, median ${medianGap(v)} ms`);
  console.log(
    `    longest main-thread stall      ${v.longestTask.toFixed(0)} ms   ` +
      `(target: no stall above 50 ms): ${v.longestTask <= 50 ? 'met' : 'missed'}`,
  );
  console.log(
    `    the page's script per frame    ${v.scriptP95.toFixed(1)} ms at the 95th percentile   ` +
      `(target: at most 8 ms): ${v.scriptP95 <= 8 ? 'met' : 'missed'}`,
  );
  processor(v);
};
// The main thread's running and waiting, and the software GL's processor time.
const processor = (v) => {
  if (!v.cpu) return;
  console.log(
    `    page's main thread             ran ${v.cpu.ran.toFixed(0)} ms, ready but waiting for a core ` +
      `${v.cpu.waited.toFixed(0)} ms; software GL threads ${v.cpu.gl.toFixed(0)} ms`,
  );
};
console.log(`chat (the AI chat view in the real window, devstack on loopback)`);
console.log(`  ${DELTAS} deltas, bridge only         ${bare.ms.toFixed(0)} ms (${bare.deltas} deltas)`);
streamed(`${DELTAS} deltas into the view`, view);
streamed('a later answer, same window', later);
console.log(`  a bare page, same window         a paragraph appended and scrolled into view each frame`);
console.log(
  `    frame gaps                     longest ${floor.longest.toFixed(0)} ms, median ${floor.median.toFixed(0)} ms ` +
    `(${view.frames} frames)`,
);
console.log(`    longest main-thread stall      ${floor.longestTask.toFixed(0)} ms`);
processor(floor);
streamed('100 KB: 50 code blocks, 20 formulas', rich);
console.log('  the same streams written into a plain element as they arrive (no Markdown, no React)');
streamed(`${DELTAS} deltas, plain element`, plain);
streamed('100 KB, plain element', plainRich);
// The streaming targets as ratios to the same text streamed into a plain element in this run.
const stallRatio = (label, v, base) =>
  console.log(
    `  ${label.padEnd(32)} longest stall ${(v.longestTask / base.longestTask).toFixed(2)}x the plain element's ` +
      `(target: at most 1.3x): ${v.longestTask <= 1.3 * base.longestTask ? 'met' : 'missed'}`,
  );
console.log('  stalls against the plain element');
stallRatio(`${DELTAS} deltas into the view`, view, plain);
stallRatio('a later answer, same window', later, plain);
stallRatio('100 KB with code and formulas', rich, plainRich);
console.log(
  `  open a chat of ${MESSAGES} messages     median ${openMs[1].toFixed(0)} ms, slowest ${openMs[2].toFixed(0)} ms, ` +
    `${opens[0].rows} rows in the page   (target: under 300 ms): ${openMs[1] < 300 ? 'met' : 'missed'}`,
);
