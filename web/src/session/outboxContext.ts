// Tells the native outbox who is signed in, so it can deliver queued rows on
// the user's behalf. Callers never wait for these; failures are logged.

import { outbox } from '../bridge/commands';
import { log } from '../bridge/desktop';
import { buildConfig } from '../config';
import { errorText } from '../lib/errors';

export function pushOutboxContext(accountId: string, accessToken: string): void {
  outbox
    .setSessionContext({
      accountId,
      accessToken,
      dataPlaneUrl: buildConfig.data_plane_url,
      supabaseUrl: buildConfig.backend_url,
    })
    .then(() => log('debug', '[auth-context] Outbox session context pushed'))
    .catch((e: unknown) =>
      log('warn', `[auth-context] bda_set_session_context failed: ${errorText(e)}`),
    );
}

export function clearOutboxContext(): void {
  outbox
    .clearSessionContext()
    .catch((e: unknown) =>
      log('warn', `[auth-context] bda_clear_session_context failed: ${errorText(e)}`),
    );
}
