// What the outage journeys share: a quick AI probe, the active account, rows
// queued straight into the outbox, and the outbox's events.

import { randomUUID } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App } from '../lib/app.mjs';
import { rest } from '../lib/backend.mjs';
import { waitFor } from '../lib/webdriver.mjs';

/**
 * Probes the AI data plane every half second, so an outage turns the AI
 * channel offline in seconds rather than in a minute and a half. Call it
 * before starting the app.
 */
export function fastProbe() {
  const settings = join(mkdtempSync(join(tmpdir(), 'chaos-e2e-')), 'settings.json');
  writeFileSync(settings, JSON.stringify({ ai_probe_interval_ms: '500' }));
  process.env.BRINDLECOT_CONFIG = settings;
}

/** Starts the app signed in as the devstack's user, its first-run checklist closed. */
export async function startApp() {
  const app = await App.start();
  await app.session.execute(() => document.querySelector('button[aria-label="Close onboarding"]')?.click());
  return app;
}

/** New AI chats of Mia's in Acme, made through the backend; resolves to their ids. */
export async function newChats(token, ...titles) {
  const ids = [];
  for (const title of titles) {
    const [chat] = await rest(token, 'desktop_chats', {
      method: 'POST',
      body: { account_id: ACME, owner_id: MIA, title, is_team_chat: false },
    });
    ids.push(chat.id);
  }
  return ids;
}

/** The id of the account the window has active. */
export async function activeAccount(app) {
  const stored = await app.call('shell:store_get', { store: 'ui-store', key: 'ui-store' });
  const id = stored.result?.state?.activeAccountId;
  if (!id) throw new Error(`no active account: ${JSON.stringify(stored)}`);
  return id;
}

/** Queues a row as the views do; resolves to its id. */
export async function enqueue(app, channel, conversation, accountId, payload, metadata) {
  const answer = await app.call('bda_outbox_enqueue', {
    args: { channel, conversation_id: conversation, account_id: accountId, payload, ...(metadata ? { metadata } : {}) },
  });
  if (!answer.ok) throw new Error(`enqueue on ${channel}: ${JSON.stringify(answer.error)}`);
  return answer.result.id;
}

// The seeded people and places the journeys use.
export const ACME = '10000000-0000-4000-8000-00000000000a';
export const OLIVIA = '00000000-0000-4000-8000-000000000001';
export const MARK = '00000000-0000-4000-8000-000000000002';
export const MIA = '00000000-0000-4000-8000-000000000003';
export const ACME_TEAM_CHAT = '40000000-0000-4000-8000-000000000002';

/**
 * The three kinds of row the views queue, as they queue them in an account
 * that stores messages readable: a question in an AI chat (answered into the
 * chat by the write-back), a direct message and a team-chat message.
 */
export const rows = {
  question: (app, chatId, text) =>
    enqueue(
      app,
      'ai',
      chatId,
      ACME,
      { model: 'brindlecot-demo', max_tokens: 256, stream: false, messages: [{ role: 'user', content: text }] },
      {
        chat_id: chatId,
        account_id: ACME,
        provider: 'anthropic',
        model: 'brindlecot-demo',
        sender_id: MIA,
        is_team_chat: false,
        user_message_id: randomUUID(),
        user_content: { plaintext: text },
      },
    ),
  direct: (app, to, text) =>
    enqueue(app, 'im', [MIA, to].sort().join(':'), ACME, {
      sender_id: MIA,
      recipient_id: to,
      content: { plaintext: text },
    }),
  team: (app, text) =>
    enqueue(app, 'chat', ACME_TEAM_CHAT, ACME, {
      chat_id: ACME_TEAM_CHAT,
      sender_id: MIA,
      content: { plaintext: text },
      role: 'user',
      provider: null,
      model: null,
    }),
};

/** The ids the outbox reported delivered, and those it gave up on, so far. */
export async function outcomes(app) {
  const events = await app.events();
  const ids = (name) => events.filter((e) => e.event === name).map((e) => e.payload.id);
  return { delivered: ids('outbox://delivered'), failed: events.filter((e) => e.event === 'outbox://failed') };
}

/** Waits until every id in `ids` is delivered; fails at once when one fails. */
export async function allDelivered(app, ids, timeout) {
  await waitFor(
    async () => {
      const { delivered, failed } = await outcomes(app);
      const lost = failed.filter((f) => ids.includes(f.payload.id));
      if (lost.length) throw new Error(`rows failed: ${JSON.stringify(lost.map((f) => f.payload))}`);
      return ids.every((id) => delivered.includes(id));
    },
    { timeout, interval: 250, what: `${ids.length} rows delivered` },
  );
}
