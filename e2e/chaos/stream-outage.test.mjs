// The AI service goes down in the middle of an answer: the chat says so and
// keeps what had arrived; the next question, asked while it is down, waits
// in the outbox and is answered once the service is back. Nothing is lost
// across a reload.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { App, fault } from '../lib/app.mjs';
import { chatHelpers } from '../lib/chat.mjs';
import { pageHelpers } from '../lib/page.mjs';
import { fastProbe } from './lib.mjs';

let app, exec, chat;

before(async () => {
  fastProbe();
  app = await App.start();
  exec = pageHelpers(app).exec;
  chat = chatHelpers(app);
  await exec(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
});

after(async () => {
  await fault(null).catch(() => undefined);
  await app?.quit();
  await app?.stop();
});

test('an answer cut off by an outage is kept, and the next question goes through the outbox', async () => {
  const { ask, messages, until, idle, newChat } = chat;
  await newChat();
  await ask('Write a long explanation of budgets #slow');
  await until('part of the answer', () =>
    exec(() => (document.querySelector('[data-streaming]')?.textContent.length ?? 0) > 40),
  );
  // The whole AI service goes: the gateway mid-answer, and the data plane.
  await fault({ service: 'gateway', mode: 'down' });
  await fault({ service: 'data-plane', mode: 'down' });
  await idle();
  const banner = () => exec(() => document.querySelector('main [role="alert"]')?.textContent ?? null);
  await until('the error in the banner', async () => !!(await banner()));
  const [question, partial] = await messages();
  assert.deepEqual(question, ['user', 'Write a long explanation of budgets #slow']);
  assert.equal(partial[0], 'assistant');
  assert.ok(partial[1].length > 20, `what arrived is kept: ${partial[1]}`);
  assert.ok(!partial[1].includes('Ask a follow-up question'), 'the answer was cut short');
  await app.screenshot('chaos-stream-cut');

  await until(
    'the AI channel to go offline',
    async () => {
      const state = await app.call('bda_connection_state');
      return state.ok && state.result.ai !== 'online' && state.result.ai !== 'degraded';
    },
    40000,
  );
  await ask('Summarise the open action items');
  await until('the question, travelling', async () => {
    const last = (await messages()).at(-1);
    return last?.[0] === 'user' && /^Summarise the open action items.*(Queued|Retrying|Sending)/.test(last[1]);
  });
  await app.screenshot('chaos-stream-queued');

  await fault(null);
  const answered = async () => {
    const all = await messages();
    return (
      all.length === 4 &&
      all[2][1] === 'Summarise the open action items' &&
      all[3][0] === 'assistant' &&
      all[3][1].includes('Summarise the open action items')
    );
  };
  await until('the answer written back', answered, 60000);
  await app.screenshot('chaos-stream-answered');

  // All four turns are stored, the cut answer as it was shown.
  await exec(() => location.reload());
  await app.signIn();
  // Named from its question's first words: the service was down when the chat was named.
  await chat.openChatTitled('Write a long explanation of budgets');
  await until('the stored conversation', answered);
  assert.equal((await messages())[1][1], partial[1]);
});
