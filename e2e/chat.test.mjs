// The AI chat in the real window: a new chat, provider and model, a streamed
// answer that stays after a reload, the chat named from its first exchange, Stop, versions from regenerate and edit,
// fork, message search, attachments the inspection gateway passes and
// blocks, and a question asked while the AI service is down that is
// answered once it is back.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { App, fault, recordedRequests } from './lib/app.mjs';
import { chatHelpers } from './lib/chat.mjs';
import { pageHelpers } from './lib/page.mjs';
import { waitFor } from './lib/webdriver.mjs';

let app;
let saveDir;

before(async () => {
  // Probe the AI data plane every half second, so taking it down turns the
  // AI channel offline in seconds rather than in a minute and a half.
  const settings = join(mkdtempSync(join(tmpdir(), 'chat-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ ai_probe_interval_ms: '500' }));
  process.env.BRINDLECOT_CONFIG = settings;
  // Exports are written here without the save dialog.
  saveDir = mkdtempSync(join(tmpdir(), 'chat-export-'));
  process.env.BRINDLECOT_SAVE_DIR = saveDir;
  app = await App.start();
  helpers = pageHelpers(app);
  ({ exec, press, type } = helpers);
  ({ choose, chooseFirst, ask, messages, until, idle, openChatTitled } = chatHelpers(app, helpers));
  // A first sign-in shows the getting-started checklist over the view.
  await app.session.execute(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
});

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

const ACME = '10000000-0000-4000-8000-00000000000a';
// A one-page PDF that says "Quarterly plan".
const PDF_PLAN =
  'JVBERi0xLjQKMSAwIG9iago8PCAvVHlwZSAvQ2F0YWxvZyAvUGFnZXMgMiAwIFIgPj4KZW5kb2JqCjIgMCBvYmoKPDwgL1R5cGUgL1BhZ2VzIC9LaWRzIFszIDAgUl0gL0NvdW50IDEgPj4KZW5kb2JqCjMgMCBvYmoKPDwgL1R5cGUgL1BhZ2UgL1BhcmVudCAyIDAgUiAvTWVkaWFCb3ggWzAgMCAzMDAgMTQ0XSAvQ29udGVudHMgNCAwIFIgL1Jlc291cmNlcyA8PCAvRm9udCA8PCAvRjEgNSAwIFIgPj4gPj4gPj4KZW5kb2JqCjQgMCBvYmoKPDwgL0xlbmd0aCA0NSA+PgpzdHJlYW0KQlQgL0YxIDE4IFRmIDIwIDEwMCBUZCAoUXVhcnRlcmx5IHBsYW4pIFRqIEVUCmVuZHN0cmVhbQplbmRvYmoKNSAwIG9iago8PCAvVHlwZSAvRm9udCAvU3VidHlwZSAvVHlwZTEgL0Jhc2VGb250IC9IZWx2ZXRpY2EgPj4KZW5kb2JqCnhyZWYKMCA2CjAwMDAwMDAwMDAgNjU1MzUgZiAKMDAwMDAwMDAwOSAwMDAwMCBuIAowMDAwMDAwMDU4IDAwMDAwIG4gCjAwMDAwMDAxMTUgMDAwMDAgbiAKMDAwMDAwMDI0MSAwMDAwMCBuIAowMDAwMDAwMzM2IDAwMDAwIG4gCnRyYWlsZXIKPDwgL1NpemUgNiAvUm9vdCAxIDAgUiA+PgpzdGFydHhyZWYKNDA2CiUlRU9GCg==';
// A one-pixel PNG.
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const BETA = '10000000-0000-4000-8000-00000000000b';
let exec, press, type, helpers;
let choose, chooseFirst, ask, messages, until, idle, openChatTitled;

// ---- journeys ---------------------------------------------------------------

test('a new chat streams its answer, which stays after a reload', async () => {
  // With no chat open the pane says what to do: start one, or pick one from the list.
  await until('the empty chat view', () =>
    exec(() =>
      document.body.textContent.includes(
        document.querySelector('aside[aria-label="Chats"] li')
          ? 'Select a chat or start a new one'
          : 'No chats yet. Start a conversation.',
      ),
    ),
  );
  await app.screenshot('chat-empty');
  await press('button', 'New chat');
  await until('the new chat to open', () =>
    exec(() => !!document.querySelector('textarea[aria-label="Message"]')),
  );
  await choose('Provider', 'anthropic');
  await chooseFirst('Model');
  await ask('How should we plan the quarterly review?');
  await until('the answer', async () =>
    (await messages()).some(([role, text]) => role === 'assistant' && text.includes('quarterly review')),
  );
  await idle();
  const shown = await messages();
  assert.deepEqual(
    shown.map(([role]) => role),
    ['user', 'assistant'],
  );
  assert.match(shown[1][1], /Three things to keep in mind/);
  assert.ok(await exec(() => !!document.querySelector('[data-role="assistant"] table')), 'Markdown table');
  // Named from its first exchange by the model.
  await until('the chat named from its first exchange', () =>
    exec(() => document.querySelector('header h2')?.textContent === 'Plan the quarterly review'),
  );
  await app.screenshot('chat-answer');

  await exec(() => location.reload());
  await app.signIn();
  await openChatTitled('Plan the quarterly review');
  await until('the stored conversation', async () => (await messages()).length === 2);
});

test('regenerate and edit make versions: nothing is lost, and each branch can be shown again', async () => {
  const before = await messages();
  const lastId = () => exec(() => [...document.querySelectorAll('[data-message-id]')].at(-1)?.dataset.messageId);
  const versionsOf = (role) =>
    exec(
      (r) =>
        [...document.querySelectorAll(`[data-role="${r}"]`)].at(-1)?.querySelector('[data-versions]')?.textContent ??
        null,
      role,
    );
  const first = await lastId();
  const regenerate = async (what) => {
    const replaced = await lastId();
    await press('button', 'Regenerate');
    await until(what, async () => {
      const now = await messages();
      return (
        (await lastId()) !== replaced &&
        now.length === before.length &&
        now.at(-1)[1].includes('Ask a follow-up question') &&
        (await exec(() => !!document.querySelector('button[aria-label="Send"]')))
      );
    });
  };
  await regenerate('a second answer');
  await until('"‹ 2 / 2 ›" on the answer', async () => (await versionsOf('assistant')) === '‹2 / 2›');

  // The gateway refuses: the answer shown stays, with the reason above it.
  await fault({ service: 'gateway', mode: 'status', status: 400, method: 'POST', path: '/v1/anthropic/v1/messages' });
  const second = await lastId();
  try {
    await press('button', 'Regenerate');
    await until('the refusal', () => exec(() => !!document.querySelector('[data-slot="banner"]')));
  } finally {
    await fault(null);
  }
  await idle();
  assert.equal(await lastId(), second, 'the failed regenerate left the answer chosen');
  assert.equal((await messages()).length, before.length);
  await app.screenshot('chat-regenerate-failed');
  await press('button', 'Dismiss').catch(() => undefined);

  await regenerate('a third answer');
  await until('three versions', async () => (await versionsOf('assistant')) === '‹3 / 3›');
  await app.screenshot('chat-versions');
  for (const want of ['‹2 / 3›', '‹1 / 3›']) {
    await press('button', 'Previous version');
    await until(`the answer at ${want}`, async () => (await versionsOf('assistant')) === want);
  }
  assert.equal(await lastId(), first, 'the first answer is back');

  await press('button', 'Edit');
  await type('textarea[aria-label="Edit message"]', 'What about the annual review instead?');
  await press('button', 'Re-run');
  await until('the edited question answered', async () => {
    const now = await messages();
    return (
      now.length === 2 &&
      now[0][1] === 'What about the annual review instead?' &&
      now[1][1].includes('annual review') &&
      (await exec(() => !!document.querySelector('button[aria-label="Send"]')))
    );
  });
  await until('the question at 2 / 2', async () => (await versionsOf('user')) === '‹2 / 2›');
  // Back to the first question: its answers come back with it.
  await press('button', 'Previous version');
  await until('the first branch', async () => {
    const now = await messages();
    return now[0][1] === before[0][1] && (await lastId()) === first && (await versionsOf('assistant')) === '‹1 / 3›';
  });
  await app.screenshot('chat-branches');
  await press('button', 'Next version');
  await until('the edited branch again', async () => (await messages())[0][1] === 'What about the annual review instead?');
  await idle();
});

test('Stop keeps what has arrived', async () => {
  await choose('Provider', 'anthropic');
  await ask('Write a long explanation of budgets #slow');
  await until('the streaming bubble', () =>
    exec(() => (document.querySelector('[data-streaming]')?.textContent.length ?? 0) > 20),
  );
  await app.screenshot('chat-streaming');
  await press('button', 'Stop generating');
  await idle();
  const last = (await messages()).at(-1);
  assert.equal(last[0], 'assistant');
  assert.ok(last[1].length > 10, 'the partial answer was kept');
  assert.ok(!last[1].includes('Ask a follow-up question'), 'the answer was cut short');
});

test('thinking until the first word; Esc before it leaves the question and no answer; ↑ edits it; Retry asks it again', async () => {
  const before = (await messages()).length;
  await fault({ service: 'gateway', mode: 'hang', method: 'POST', path: '/v1/anthropic/v1/messages' });
  try {
    await ask('Is anyone there?');
    await until('the thinking state', () => exec(() => !!document.querySelector('[data-thinking]')));
    await app.screenshot('chat-thinking');
    await exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await idle();
  } finally {
    await fault(null);
  }
  const now = await messages();
  assert.deepEqual(now.slice(before), [['user', 'Is anyone there?']]);
  assert.ok(!(await exec(() => !!document.querySelector('[data-thinking]'))), 'no thinking state left');
  // ↑ in the empty field opens the editor on that question.
  await exec(() => {
    const field = document.querySelector('textarea[aria-label="Message"]');
    field.focus();
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));
  });
  await until('the editor on the last question', () =>
    exec(() => document.querySelector('textarea[aria-label="Edit message"]')?.value === 'Is anyone there?'),
  );
  await press('button', 'Cancel');
  // The question without an answer is asked again without retyping.
  await press('[data-role="user"] button', 'Retry');
  await until('the answer to the retried question', async () => {
    const all = await messages();
    return all.length === before + 2 && all.at(-2)[1] === 'Is anyone there?' && all.at(-1)[0] === 'assistant';
  });
  await idle();
});

test('an answer’s code block is highlighted and copied; its formulas are typeset; the chat exports as Markdown', async () => {
  await ask('Show the sums #math');
  await until('the answer with its formulas typeset', () =>
    exec(() => {
      const last = [...document.querySelectorAll('[data-role="assistant"]')].at(-1);
      return !!last?.querySelector('.katex-display') && !!last.querySelector('.katex:not(.katex-display .katex)');
    }),
  );
  await idle();
  await until('the code highlighted', () =>
    exec(() => !![...document.querySelectorAll('[data-role="assistant"]')].at(-1)?.querySelector('[data-code-block="python"] .hljs-keyword')),
  );
  await exec(() =>
    [...document.querySelectorAll('[data-role="assistant"]')].at(-1).querySelector('button[aria-label="Copy code"]').click(),
  );
  await until('the code on the clipboard', async () => {
    const answer = await app.call('shell:clipboard_read_text');
    return answer.ok && answer.result?.startsWith('def summarise(points):');
  });
  await app.screenshot('chat-code-and-math');

  // Exported as Markdown: the title, each turn with its time, the answers with their model.
  await press('button', 'Export as Markdown');
  const file = join(saveDir, 'Plan the quarterly review.md');
  const exported = await waitFor(() => (existsSync(file) ? readFileSync(file, 'utf8') : null), {
    what: 'the exported chat',
  });
  assert.match(exported, /^# Plan the quarterly review\n\nExported \d{4}-\d\d-\d\d \d\d:\d\d UTC\n/);
  assert.match(exported, /## You · \d{4}-\d\d-\d\d \d\d:\d\d\n\nShow the sums #math/);
  assert.match(exported, /## Assistant \(anthropic[^)]*\) · [\d: -]+\n\nYou asked about \*\*Show the sums #math\*\*/);
  assert.match(exported, /\$\$\n\\int_0\^1 x\^2/);
});

test('an answer goes on while another view or chat is open, is stored once, and the chat takes no second question until it is in', async () => {
  const openView = (label) => press('nav[aria-label="Main"] button', label);
  const before = (await messages()).length;
  await ask('Give me a short history of budgets #slow');
  await until('the streaming bubble', () =>
    exec(() => (document.querySelector('[data-streaming]')?.textContent.length ?? 0) > 10),
  );
  await openView('Team Chat');
  await until('the other view', () => exec(() => !document.querySelector('[data-streaming]')));
  await openView('AI Chat');
  await until('the live answer with its Stop', () =>
    exec(
      () =>
        !!document.querySelector('[data-streaming]') &&
        !!document.querySelector('button[aria-label="Stop generating"]') &&
        !document.querySelector('button[aria-label="Send"]'),
    ),
  );
  await app.screenshot('chat-streaming-returned');
  // Another chat meanwhile: its own pane, no stream; back, the live answer again.
  await openChatTitled('Welcome chat');
  await until('the other chat, without the stream', () =>
    exec(
      () =>
        document.querySelector('header h2')?.textContent === 'Welcome chat' &&
        !document.querySelector('[data-streaming]') &&
        !!document.querySelector('button[aria-label="Send"]'),
    ),
  );
  await openChatTitled('Plan the quarterly review');
  await until('the live answer in its chat', () => exec(() => !!document.querySelector('[data-streaming]')));
  await until('the slow answer to end', () => exec(() => !!document.querySelector('button[aria-label="Send"]')), 90000);
  await ask('And in one sentence?');
  await idle();
  await until('both turns of both questions, in order', async () => {
    const now = (await messages()).slice(before);
    return (
      now.length === 4 &&
      now.map(([role]) => role).join() === 'user,assistant,user,assistant' &&
      now[0][1] === 'Give me a short history of budgets #slow' &&
      now[1][1].includes('Ask a follow-up question') &&
      now[2][1] === 'And in one sentence?'
    );
  }, 40000);
});

test('fork copies the chat up to the message', async () => {
  // Forking the first question copies it alone.
  await exec(() => document.querySelector('[data-message-id] button[aria-label="Fork"]').click());
  await until('the fork to open', () =>
    exec(() => document.querySelector('header h2')?.textContent === 'Plan the quarterly review (fork)'),
  );
  await until('the copied message', async () => {
    const copied = await messages();
    return copied.length === 1 && copied[0][1] === 'What about the annual review instead?';
  });
  await app.screenshot('chat-fork');
});

test('message search finds a question and opens its chat', async () => {
  await press('button', 'Messages');
  await type('input[aria-label="Search messages"]', 'annual');
  await until('the search results', () =>
    exec(() => document.querySelector('section[aria-label="Search results"] h3')?.textContent.match(/^[1-9]\d* results$/)),
  );
  await app.screenshot('chat-search');
  await press(
    'section[aria-label="Search results"] button',
    'Plan the quarterly review (fork)What about the annual review instead?',
  );
  // The chat opens at the hit, marked for a moment.
  await until('the hit in its chat, marked', () =>
    exec(
      () =>
        document.querySelector('header h2')?.textContent === 'Plan the quarterly review (fork)' &&
        document.querySelector('[data-marked]')?.textContent.includes('What about the annual review instead?'),
    ),
  );
  await app.screenshot('chat-search-hit');
  // Another account's chats are not searched (their hits would open an empty pane).
  await helpers.switchAccount(BETA);
  await until('the other account\'s chat list', () => exec(() => !!document.querySelector('aside[aria-label="Chats"]')));
  if (!(await exec(() => !!document.querySelector('input[aria-label="Search messages"]')))) await press('button', 'Messages');
  await type('input[aria-label="Search messages"]', 'annual ');
  await until('no results in the other account', () =>
    exec(() => document.querySelector('section[aria-label="Search results"] h3')?.textContent === '0 results'),
  );
  await helpers.switchAccount(ACME);
  if (await exec(() => !!document.querySelector('input[aria-label="Search messages"]'))) {
    await type('input[aria-label="Search messages"]', '');
    await press('button', 'Titles');
  }
});

test('attachments: a card number is blocked; a text file, an image and a PDF reach the model, shown as chips on the question', async () => {
  // The page sees the files as a user's drag would bring them: enter, then drop.
  const drop = async (name, text, type = 'text/plain', base64 = null) => {
    await exec(
      (name, text, type, base64) => {
        const data = new DataTransfer();
        const bytes = base64 ? Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)) : text;
        data.items.add(new File([bytes], name, { type }));
        window.__dragged = data;
        const target = document.querySelector('[data-testid="messages"]');
        target.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: data }));
      },
      name,
      text,
      type,
      base64,
    );
    const overlay = await waitFor(
      () => exec(() => document.body.textContent.includes('Drop files to attach') || null),
      { what: 'the drop overlay' },
    );
    await exec(() =>
      document
        .querySelector('[data-testid="messages"]')
        .dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: window.__dragged })),
    );
    return overlay;
  };
  assert.ok(await drop('notes (draft).txt', 'Agenda for Monday'), 'the drop overlay showed');
  assert.ok(await drop('card.txt', 'Card 4111 1111 1111 1111'));
  const chip = (name) =>
    exec((name) => {
      const el = [...document.querySelectorAll('[data-status]')].find((c) => c.textContent.includes(name));
      return el ? [el.dataset.status, el.textContent] : null;
    }, name);
  await until('the text file to pass', async () => (await chip('notes (draft).txt'))?.[0] === 'ready');
  await until('the card file to be blocked', async () => (await chip('card.txt'))?.[0] === 'blocked');
  assert.match((await chip('card.txt'))[1], /Credit card numbers/);
  assert.ok(await exec(() => document.querySelector('button[aria-label="Send"]').disabled), 'a blocked file holds the send');
  await app.screenshot('chat-attachments');
  await press('button', 'Remove card.txt');

  // The text file and an image go to the model with the question.
  await drop('dot.png', '', 'image/png', PNG_1X1);
  await until('the image to pass', async () => (await chip('dot.png'))?.[0] === 'ready');
  await drop('plan.pdf', '', 'application/pdf', PDF_PLAN);
  await until('the PDF to pass', async () => (await chip('plan.pdf'))?.[0] === 'ready');
  await ask('What do these files say?');
  await until('the answer', async () => (await messages()).at(-1)?.[0] === 'assistant');
  await idle();
  const sent = (await recordedRequests()).filter((r) => r.service === 'gateway').at(-1);
  const content = sent.messages.at(-1).content;
  assert.ok(Array.isArray(content), 'the question went as parts');
  assert.match(content[0].text, /^What do these files say\?\n\n<attached file="notes \(draft\)\.txt" type="text\/plain">\nAgenda for Monday\n<\/attached>/);
  assert.match(content[0].text, /<attached file="plan\.pdf" type="application\/pdf">\nQuarterly plan\n<\/attached>$/, 'the PDF as its text');
  assert.deepEqual(content.slice(1), [{ type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG_1X1 } }]);
  // The turn shows its files as chips, the question as typed.
  const asked = await exec(() => {
    const turn = [...document.querySelectorAll('[data-role="user"]')].at(-1);
    return [turn.querySelector('p').textContent, [...turn.querySelectorAll('[data-attached]')].map((c) => c.dataset.attached)];
  });
  assert.deepEqual(asked, ['What do these files say?', ['notes (draft).txt', 'dot.png', 'plan.pdf']]);
  await app.screenshot('chat-attachments-sent');
});

test('a question asked while the AI service is down is answered when it is back', async () => {
  await fault({ service: 'data-plane', mode: 'down' });
  await until('the AI channel to go offline', async () => {
    const state = await app.call('bda_connection_state');
    return state.ok && state.result.ai !== 'online' && state.result.ai !== 'degraded';
  }, 40000);
  await ask('Summarise the open action items');
  await until('the question, travelling', async () => {
    const last = (await messages()).at(-1);
    return last?.[0] === 'user' && last[1].startsWith('Summarise the open action items') && /Queued|Retrying|Sending/.test(last[1]);
  });
  await app.screenshot('chat-queued');
  await fault(null);
  await until(
    'the answer written back',
    async () => {
      const all = await messages();
      const q = all.findIndex(([role, text]) => role === 'user' && text === 'Summarise the open action items');
      return q >= 0 && all[q + 1]?.[0] === 'assistant' && all[q + 1][1].includes('Summarise the open action items');
    },
    60000,
  );
  await app.screenshot('chat-written-back');
});

test('a draft stays with its chat: across a change of chat and a restart', async () => {
  await openChatTitled('Plan the quarterly review');
  const field = () => exec(() => document.querySelector('textarea[aria-label="Message"]')?.value ?? null);
  await type('textarea[aria-label="Message"]', 'Half a thought about the budget');
  await openChatTitled('Welcome chat');
  await until('the other chat with its own empty field', async () => (await field()) === '');
  await openChatTitled('Plan the quarterly review');
  await until('the draft back in its chat', async () => (await field()) === 'Half a thought about the budget');
  await app.screenshot('chat-draft');
  // Written shortly after typing stops; then the program ends and starts again.
  await new Promise((r) => setTimeout(r, 1000));
  await app.quit();
  await app.stop();
  app = await App.start();
  helpers = pageHelpers(app);
  ({ exec, press, type } = helpers);
  ({ choose, chooseFirst, ask, messages, until, idle, openChatTitled } = chatHelpers(app, helpers));
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  await openChatTitled('Plan the quarterly review');
  await until('the draft after the restart', async () => (await field()) === 'Half a thought about the budget');
});
