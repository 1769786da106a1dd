// Helpers of the AI chat view the journeys share: pick a provider and a
// model, ask, read the open chat's messages, wait for the send to finish,
// open a chat by its title.

import { pageHelpers } from './page.mjs';
import { waitFor } from './webdriver.mjs';

export function chatHelpers(app, helpers = pageHelpers(app)) {
  const { exec, press, type } = helpers;

  /** Chooses `value` in the selector labelled `label` once it offers it. */
  const choose = (label, value) =>
    waitFor(
      () =>
        exec(
          (label, value) => {
            const select = document.querySelector(`select[aria-label="${label}"]`);
            if (!select || ![...select.options].some((o) => o.value === value)) return false;
            const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
            set.call(select, value);
            select.dispatchEvent(new Event('change', { bubbles: true }));
            return true;
          },
          label,
          value,
        ),
      { what: `${label} ${value}` },
    );

  /** Picks the first real option of a selector (the models depend on the gateway). */
  const chooseFirst = (label) =>
    waitFor(
      () =>
        exec((label) => {
          const select = document.querySelector(`select[aria-label="${label}"]`);
          const option = select && [...select.options].find((o) => o.value);
          if (!option) return false;
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
          select.dispatchEvent(new Event('change', { bubbles: true }));
          return option.value;
        }, label),
      { what: `a ${label}` },
    );

  async function ask(question) {
    await type('textarea[aria-label="Message"]', question);
    await press('button', 'Send');
  }

  /** The open chat's messages as [role, text]. */
  const messages = () =>
    exec(() =>
      [...document.querySelectorAll('[data-message-id]')].map((m) => {
        // The text of the turn, without its "‹ 1 / 2 ›" and its time and model.
        const turn = m.cloneNode(true);
        for (const extra of turn.querySelectorAll('[data-versions], [data-turn-meta]')) extra.remove();
        return [m.dataset.role, turn.textContent.trim()];
      }),
    );

  // Waits for `check`; on a time-out the window is kept as a screenshot.
  const until = (what, check, timeout = 20000) =>
    helpers.until(what, check, {
      timeout,
      describe: async () =>
        `the chat ${JSON.stringify((await messages()).map(([role, text]) => [role, text.slice(0, 60)]))}`,
    });

  const idle = () =>
    until('the send to finish', () => exec(() => !!document.querySelector('button[aria-label="Send"]')));

  const openChatTitled = (title) =>
    waitFor(
      () =>
        exec((title) => {
          const row = [...document.querySelectorAll('aside[aria-label="Chats"] li > button')].find(
            (b) => b.querySelector('span span')?.textContent === title,
          );
          row?.click();
          return !!row;
        }, title),
      { what: `the chat "${title}"` },
    );

  /** Opens a new chat with the demonstration provider's first model. */
  async function newChat() {
    await press('button', 'New chat');
    await until('the new chat to open', () => exec(() => !!document.querySelector('textarea[aria-label="Message"]')));
    await choose('Provider', 'anthropic');
    await chooseFirst('Model');
  }

  return { choose, chooseFirst, ask, messages, until, idle, openChatTitled, newChat };
}
