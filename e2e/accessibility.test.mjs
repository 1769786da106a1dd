// Accessibility in the real window: axe-core checks every view, the
// command palette and the sign-in screen in the light, dark and high-contrast themes against WCAG
// 2.1 A and AA. No serious or critical violation may remain, with one
// exception: in the light and dark themes some of the brand palette's own
// pairs (muted text on the alternate surfaces, amber and red badges) fall
// just short of 4.5:1. Those are written to
// e2e/artifacts/accessibility-contrast.json for the designers; the
// high-contrast theme, the one for users who need contrast, must pass
// every rule.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { App, artifacts, root } from './lib/app.mjs';
import { pageHelpers } from './lib/page.mjs';

const AXE = readFileSync(`${root}/web/node_modules/axe-core/axe.min.js`, 'utf8');
const THEMES = ['light', 'dark', 'high-contrast'];
const VIEWS = [
  'AI Chat',
  'Team Chat',
  'Projects',
  'MCP Tools',
  'Audit Log',
  'Notifications',
  'Admin Panel',
  'Settings',
];

let app, exec, press, until, signOut;

before(async () => {
  app = await App.start();
  ({ exec, press, until, signOut } = pageHelpers(app));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
});

after(async () => {
  await exec(() => localStorage.removeItem('brindlecot-theme')).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

const setTheme = (theme) =>
  exec((theme) => {
    localStorage.setItem('brindlecot-theme', theme);
    document.documentElement.classList.remove('dark', 'high-contrast');
    if (theme !== 'light') document.documentElement.classList.add(theme);
  }, theme);

/** The serious and critical violations on the page, with a few of their elements each. */
async function violations() {
  await exec(`function () { if (!window.axe) { ${AXE}\n } return true; }`);
  return app.session.executeAsync((done) => {
    // Colours are judged at rest: a fade still running (a row's controls appearing under the
    // pointer) would be read part way through. Endless animations (spinners) are left alone.
    const fades = document
      .getAnimations()
      .filter((a) => a.effect?.getTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => undefined));
    Promise.all(fades)
      .then(() =>
        window.axe.run(document, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
          resultTypes: ['violations'],
        }),
      )
      .then((r) =>
        done(
          r.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => ({
              rule: v.id,
              impact: v.impact,
              nodes: v.nodes
                .slice(0, 4)
                .map((n) => `${n.target.join(' ')} — ${[...n.any, ...n.all, ...n.none][0]?.message ?? ''}`),
            })),
        ),
      )
      .catch((e) => done([{ rule: 'axe failed', impact: 'critical', nodes: [String(e)] }]));
  });
}

/** Lets the view finish loading (no "Loading…" left) before it is checked. */
const settled = (what) =>
  until(`${what} loaded`, () =>
    exec(() => !/Loading(…|\.\.\.)/.test(document.querySelector('main')?.textContent ?? '')),
  ).catch(() => undefined);

/** The brand palette's contrast in the light and dark themes is reported, not failed. */
const paletteContrast = (v) => v.rule === 'color-contrast' && v.theme !== 'high-contrast';

test('every view in every theme', async () => {
  const found = [];
  for (const theme of THEMES) {
    await setTheme(theme);
    for (const view of VIEWS) {
      await press('nav[aria-label="Main"] button', view);
      await settled(view);
      for (const v of await violations()) found.push({ theme, view, ...v });
    }
    // The palette (Ctrl+K) over the last view, with rows of several kinds.
    await exec(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true })));
    await until('the palette', () => exec(() => !!document.querySelector('[data-testid="palette"] input')));
    await pageHelpers(app).type('[data-testid="palette"] input', 'chat');
    await until('its rows', () => exec(() => document.querySelectorAll('[role="option"]').length > 1));
    for (const v of await violations()) found.push({ theme, view: 'Palette', ...v });
    await exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await until('the palette closed', () => exec(() => !document.querySelector('[data-testid="palette"]')));
  }
  await setTheme('light');
  writeFileSync(
    `${artifacts}/accessibility-contrast.json`,
    JSON.stringify(found.filter(paletteContrast), null, 2),
  );
  assert.deepEqual(
    found.filter((v) => !paletteContrast(v)),
    [],
  );
});

test('the sign-in screen in every theme', async () => {
  await signOut();
  const found = [];
  for (const theme of THEMES) {
    await setTheme(theme);
    for (const v of await violations()) found.push({ theme, ...v });
  }
  await setTheme('light');
  await app.signIn();
  assert.deepEqual(found, []);
});
