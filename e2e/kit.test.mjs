// The component kit in the real window: dialogs, tabs, tables, badges and
// Markdown as the views will use them.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App } from './lib/app.mjs';
import { waitFor } from './lib/webdriver.mjs';

let app;

before(async () => {
  app = await App.start({ signIn: false });
  await waitFor(() => app.session.execute(() => !!window.__BRINDLECOT_DEV__), { what: 'the journey hooks' });
});

after(async () => {
  await app?.quit();
  await app?.stop();
});

test('the kit renders in the window, with a focused, labelled confirmation', async () => {
  await app.session.execute(() => window.__BRINDLECOT_DEV__.showKit());
  const dialog = await waitFor(
    () =>
      app.session.execute(() => {
        const d = document.querySelector('[role="alertdialog"]');
        if (!d) return null;
        const label = document.getElementById(d.getAttribute('aria-labelledby'))?.textContent;
        return { label, focusInside: d.contains(document.activeElement) };
      }),
    { what: 'the confirmation dialog' },
  );
  assert.deepEqual(dialog, { label: 'Delete this team chat and all messages?', focusInside: true });
  const markdown = await app.session.execute(() => {
    const md = document.querySelector('.bc-markdown');
    return {
      table: !!md.querySelector('table td'),
      code: md.querySelector('pre code')?.className,
      rawTagShownAsText: md.textContent.includes('<b>raw tags</b>') && !md.querySelector('b'),
    };
  });
  assert.deepEqual(markdown, { table: true, code: 'language-ts', rawTagShownAsText: true });
  await app.screenshot('kit-confirm');

  await app.session.execute(() =>
    [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === 'Cancel').click(),
  );
  await waitFor(() => app.session.execute(() => !document.querySelector('[role="alertdialog"]')), {
    what: 'the dialog to close',
  });
  await app.screenshot('kit');
  await app.session.execute(() => window.__BRINDLECOT_DEV__.hideKit());
});
