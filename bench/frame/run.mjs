// Measures the web client's frame: gzipped JavaScript of the bundle and the
// first paint in the real window (from the start of the page load).

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { App, root } from '../../e2e/lib/app.mjs';
import { waitFor } from '../../e2e/lib/webdriver.mjs';

const assets = join(root, 'web/dist/assets');
let js = 0;
for (const f of readdirSync(assets).filter((f) => f.endsWith('.js'))) {
  js += gzipSync(readFileSync(join(assets, f)), { level: 9 }).length;
}

const runs = [];
// Signed out: the first screen is the sign-in screen, drawn by the same frame code.
const app = await App.start({ signIn: false });
try {
  for (let i = 0; i < 5; i++) {
    if (i > 0) {
      await app.session.execute(() => {
        window.__reloading = true;
        location.reload();
      });
    }
    const paint = await waitFor(
      () =>
        app.session.execute(() => {
          const fcp = performance.getEntriesByName('first-contentful-paint')[0];
          return !window.__reloading && fcp && document.querySelector('header[data-drag-region]') ? fcp.startTime : null;
        }),
      { what: 'the first paint' },
    );
    runs.push(paint);
  }
} finally {
  await app.quit();
  await app.stop();
}
runs.sort((a, b) => a - b);
const median = runs[Math.floor(runs.length / 2)];
console.log('frame (web client in the real window)');
console.log(`  JavaScript, gzipped         ${(js / 1024).toFixed(1)} KB   (target: under 350 KB)`);
console.log(`  first contentful paint      median ${median.toFixed(0)} ms of ${runs.length} loads, ` +
  `slowest ${Math.max(...runs).toFixed(0)} ms   (target: under 1000 ms)`);
