// A thread of 5,000 direct messages in the encrypted Beta Labs account
// (every message sealed to each device), in the real window, side by side
// in one run:
//   opening:  from the navigation to the newest message on screen, with the
//             session's keys dropped (the vault unlocks again) and with them
//             held (what the open costs once the vault is unlocked);
//   scrolling back through all of it, a page at a time as the reader asks
//             for it, to the first message: the longest the page's main
//             thread was busy, beside a bare page in the same window (5,000
//             plain paragraphs scrolled back in the same number of steps);
//   memory:   the program's processes before the thread opens, once it
//             shows, after the whole thread was scrolled through, and after
//             leaving it.

import { App } from '../../e2e/lib/app.mjs';
import { pageHelpers } from '../../e2e/lib/page.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';
import { appProcess, treeMemory } from '../lib/procs.mjs';

const COUNT = Number(process.env.BENCH_COUNT ?? 5000);
const BETA = '10000000-0000-4000-8000-00000000000b';
const BEA = '00000000-0000-4000-8000-000000000005';
const app = await App.start();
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
const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const memory = () => treeMemory(appProcess().pid);

const opens = { first: [], again: [] };
let scroll;
let floor;
const mem = {};
try {
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await waitFor(() => exec(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
  await pageHelpers(app).switchAccount(BETA);
  await waitFor(() => exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click() ?? true), {
    what: 'the checklist closed',
  });
  await waitFor(async () => !(await call('seedDirectMessages', BEA, 1, 0)).error || null, {
    what: 'this device registered',
    timeout: 60000,
  });
  for (let from = 1; from < COUNT; from += 100) {
    const r = await call('seedDirectMessages', BEA, Math.min(100, COUNT - from), from);
    if (r.error) throw new Error(r.error);
  }
  const last = `Direct message ${COUNT - 1}`;
  for (let i = 0; i < 3; i++) {
    for (const [kind, drop] of [['first', true], ['again', false]]) {
      const r = await call('timeThreadOpen', BEA, last, drop);
      if (r.error) throw new Error(r.error);
      opens[kind].push(r.v);
    }
  }

  // Memory with the thread closed, then open and settled.
  await exec(() => window.__BRINDLECOT_DEV__.openChat?.(undefined));
  await settle(5000);
  mem.before = memory();
  const shown = await call('timeThreadOpen', BEA, last, false);
  if (shown.error) throw new Error(shown.error);
  await settle(5000);
  mem.open = memory();

  // Back to the first message, a page at a time, as someone scrolling up
  // (in stretches of 20 s, each inside the driver's script time limit).
  const t0 = Date.now();
  for (scroll = { longest: 0, steps: 0 }; !scroll.done; ) {
    if (Date.now() - t0 > 600000) throw new Error('scrolling back took over ten minutes');
    const part = await app.session.executeAsync((done) => {
      const el = document.querySelector('[data-testid="thread"]');
      const first = () =>
        [...el.querySelectorAll('[data-bubble]')].some((b) => b.textContent === 'Direct message 0');
      let longest = 0;
      let steps = 0;
      let watching = true;
      const watch = () => {
        const at = performance.now();
        setTimeout(() => {
          longest = Math.max(longest, performance.now() - at);
          if (watching) watch();
        }, 0);
      };
      watch();
      const began = performance.now();
      const step = () => {
        const finished = first();
        if (finished || performance.now() - began > 20000) {
          watching = false;
          return done({ done: finished, longest, steps, rows: el.querySelectorAll('li').length });
        }
        el.scrollTop = 0;
        el.dispatchEvent(new Event('scroll'));
        steps++;
        requestAnimationFrame(() => requestAnimationFrame(step));
      };
      step();
    });
    if (process.env.BENCH_TRACE) console.log('scrolling back', part);
    scroll = {
      done: part.done,
      longest: Math.max(scroll.longest, part.longest),
      steps: scroll.steps + part.steps,
      rows: part.rows,
    };
  }
  scroll.ms = Date.now() - t0;
  if (scroll.error) throw new Error(`scrolling back: ${scroll.error}`);
  await settle(5000);
  mem.scrolled = memory();

  // The same window, a bare page: as many paragraphs, scrolled back in as many steps.
  floor = await app.session.executeAsync(
    (count, steps, done) => {
      const box = document.createElement('div');
      box.style.cssText =
        'position:fixed;inset:48px 0 0 260px;overflow-y:auto;padding:16px 24px;z-index:99;' +
        'background:#fff;font:13px/1.6 sans-serif';
      for (let i = 0; i < count; i++) box.appendChild(document.createElement('p')).textContent = `Direct message ${i}`;
      document.body.appendChild(box);
      box.scrollTop = box.scrollHeight;
      let longest = 0;
      let watching = false;
      const watch = () => {
        const at = performance.now();
        setTimeout(() => {
          if (watching) longest = Math.max(longest, performance.now() - at);
          if (box.isConnected) watch();
        }, 0);
      };
      requestAnimationFrame(() => {
        watching = true;
        watch();
        const by = box.scrollHeight / steps;
        let n = 0;
        const step = () => {
          if (n++ >= steps) {
            box.remove();
            return done({ longest });
          }
          box.scrollTop -= by;
          requestAnimationFrame(step);
        };
        step();
      });
    },
    COUNT,
    scroll.steps,
  );

  await exec(() => window.__BRINDLECOT_DEV__.openChat?.(undefined));
  await settle(10000);
  mem.left = memory();
} finally {
  await app.quit();
  await app.stop();
}

const range = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)} ms`;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const mb = (m) => `${m.pssMb.toFixed(0)} MB`;
console.log(`messaging (a thread of ${COUNT} direct messages, each sealed per device, Beta Labs)`);
console.log(`  open, keys dropped (vault unlocks)     ${range(opens.first)}, median ${median(opens.first).toFixed(0)} ms`);
console.log(
  `  open, vault unlocked (keys held)       ${range(opens.again)}, median ${median(opens.again).toFixed(0)} ms   ` +
    `(target: first paint under 300 ms after the unlock): ${median(opens.again) < 300 ? 'met' : 'missed'}`,
);
console.log(
  `  scrolling back to the first message    ${scroll.ms.toFixed(0)} ms, ${scroll.steps} steps, ${scroll.rows} rows in the page at the end`,
);
console.log(
  `    longest main-thread stall            ${scroll.longest.toFixed(0)} ms; a bare page of ${COUNT} paragraphs ` +
    `${floor.longest.toFixed(0)} ms (${(scroll.longest / floor.longest).toFixed(2)}x)`,
);
console.log(
  `  memory (PSS of the program's processes)  thread closed ${mb(mem.before)}, open ${mb(mem.open)}, ` +
    `scrolled through ${mb(mem.scrolled)}, left ${mb(mem.left)}`,
);
const grew = mem.scrolled.pssMb - mem.open.pssMb;
console.log(
  `    growth from scrolling through it     ${grew.toFixed(0)} MB ` +
    `(target: no growth past what the visible rows need): ${grew < 10 ? 'met' : 'missed'}`,
);
