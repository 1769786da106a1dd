// What the outage journeys share: a quick AI probe, the active account, rows
// queued straight into the outbox, and the outbox's events.

import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

/** The id of the account the window has active. */
export async function activeAccount(app) {
  const stored = await app.call('shell:store_get', { store: 'ui-store', key: 'ui-store' });
  const id = stored.result?.state?.activeAccountId;
  if (!id) throw new Error(`no active account: ${JSON.stringify(stored)}`);
  return id;
}

/** Queues a row as the views do; resolves to its id. */
export async function enqueue(app, channel, conversation, accountId, payload) {
  const answer = await app.call('bda_outbox_enqueue', {
    args: { channel, conversation_id: conversation, account_id: accountId, payload },
  });
  if (!answer.ok) throw new Error(`enqueue on ${channel}: ${JSON.stringify(answer.error)}`);
  return answer.result.id;
}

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
