// Page helpers the journeys share: run a script in the window, press a
// control by its label, type into a field as a user would, wait for a
// condition with a screenshot of the window when it never comes, switch
// the active account, open a tab, hand a file input a file, sign out and
// sign another person in.

import { setAutoSignIn } from './app.mjs';
import { waitFor } from './webdriver.mjs';

export function pageHelpers(app) {
  const exec = (fn, ...args) => app.session.execute(fn, ...args);

  /** Clicks the enabled element matching `css` whose label, title or text is `label`. */
  const press = (css, label) =>
    waitFor(
      () =>
        exec(
          (css, label) => {
            const el = [...document.querySelectorAll(css)].find(
              (b) =>
                !b.disabled &&
                (b.getAttribute('aria-label') === label ||
                  b.getAttribute('title') === label ||
                  b.textContent.trim() === label),
            );
            el?.click();
            return !!el;
          },
          css,
          label,
        ),
      { what: `"${label}"` },
    );

  /** Sets a field's value the way typing does (React sees an input event). */
  const type = (css, text) =>
    exec(
      (css, text) => {
        const field = document.querySelector(css);
        const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;
        Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(field, text);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      },
      css,
      text,
    );

  /**
   * Waits for `check`; on a time-out the window is kept as a screenshot and
   * `describe()` (when given) tells what the page showed.
   */
  async function until(what, check, { timeout = 20000, describe } = {}) {
    try {
      return await waitFor(async () => ((await check()) ? true : null), { what, timeout });
    } catch (e) {
      await app.screenshot(`failed-${what.replace(/[^a-z0-9]+/gi, '-')}`).catch(() => undefined);
      const shown = describe ? await describe().catch(() => null) : null;
      throw new Error(shown ? `${e.message}; the page shows ${shown}` : e.message);
    }
  }

  /** Makes `accountId` the active account through the side bar's selector. */
  async function switchAccount(accountId) {
    // Into the side bar from outside it, so it opens as for a pointer coming in.
    await app.session.hover('footer');
    await app.session.hover('nav[aria-label="Main"]');
    await until('the account selector', () =>
      exec((id) => {
        const select = document.querySelector('nav select');
        if (!select) return false;
        select.value = id;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
      }, accountId),
    );
  }

  /**
   * Opens the tab whose text is `label` (or starts with it). Radix tabs
   * switch on the mouse button going down, as for a user's click.
   */
  const openTab = (label) =>
    until(`the "${label}" tab`, () =>
      exec((label) => {
        const tabs = [...document.querySelectorAll('[role="tab"]')];
        const tab =
          tabs.find((t) => t.textContent === label) ?? tabs.find((t) => t.textContent.startsWith(label));
        tab?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
        return tab?.getAttribute('aria-selected') === 'true';
      }, label),
    );

  /** Hands the file input labelled `inputLabel` a file, as picking one in the dialog does. */
  /** Chooses a file for the file input labelled `inputLabel`, once it is there. */
  const chooseFile = (inputLabel, name, body, mime) =>
    until(`the "${inputLabel}" input`, () =>
      exec(
        (inputLabel, name, body, mime) => {
          const input = document.querySelector(`input[type="file"][aria-label="${inputLabel}"]`);
          if (!input) return false;
          const data = new DataTransfer();
          data.items.add(new File([body], name, { type: mime }));
          input.files = data.files;
          input.dispatchEvent(new Event('change', { bubbles: true }));
          return true;
        },
        inputLabel,
        name,
        body,
        mime,
      ),
    );

  const signInShows = () =>
    exec(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Continue with SSO'));

  /** Signs out through the settings and waits for the sign-in screen. */
  async function signOut() {
    await press('nav[aria-label="Main"] button', 'Settings');
    await press('main button', 'Sign Out');
    await until('the sign-in screen', signInShows);
  }

  /**
   * Signs out whoever is signed in, has the devstack sign `email` in, and
   * closes their onboarding checklist. The caller sets the devstack's user
   * back when done.
   */
  async function signInAs(email) {
    if (!(await signInShows())) {
      await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
      await signOut();
    }
    await setAutoSignIn(email);
    await app.signIn();
    await until('the onboarding closed', () =>
      exec(() => {
        document.querySelector('button[aria-label="Close onboarding"]')?.click();
        return !document.querySelector('button[aria-label="Close onboarding"]');
      }),
    );
  }

  /** The code this window shows while it waits to be linked to its user's security key, or null. */
  const linkCode = () => exec(() => document.querySelector('[data-link-code]')?.textContent ?? null);

  /**
   * Links this window to its user's security key through the demo desktop
   * of that user (the devstack's): its code is typed there, as the user would.
   */
  async function linkWithDemoDesktop() {
    let code = null;
    await until('the link code', async () => (code = await linkCode()), { timeout: 30000 });
    const res = await fetch('http://127.0.0.1:8609/demo-link', { method: 'POST', body: JSON.stringify({ code }) });
    if (res.status !== 200) throw new Error(`the demo desktop did not link ${code}: ${await res.text()}`);
    await until('the device linked', async () => !(await linkCode()), { timeout: 30000 });
  }

  /**
   * Makes sure this window holds its user's security key: a first device
   * makes one; a window that waits to be linked is linked through the
   * demo desktop (`demo`) or starts over with a new key in Settings.
   */
  async function securityKeyReady({ demo = false } = {}) {
    // A first sign-in's checklist would cover the settings.
    await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
    await press('nav[aria-label="Main"] button', 'Settings');
    let waiting = false;
    await until(
      'the security key held or a link code',
      async () => {
        waiting = !!(await linkCode());
        return waiting || exec(() => !!document.querySelector('#settings-security form'));
      },
      { timeout: 30000 },
    );
    if (!waiting) return;
    if (demo) return linkWithDemoDesktop();
    await press('#settings-security button', 'Start over with a new security key');
    await press('[role="alertdialog"] button', 'Start over with a new security key');
    await until('the new key in place', async () => !(await linkCode()), { timeout: 30000 });
  }

  return {
    exec,
    press,
    type,
    until,
    switchAccount,
    openTab,
    chooseFile,
    signInShows,
    signOut,
    signInAs,
    linkCode,
    linkWithDemoDesktop,
    securityKeyReady,
  };
}
