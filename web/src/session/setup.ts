// The one sign-in service of the client, wired to the desktop shell: the
// keyring through the keychain commands, the system browser, deep links and
// the native log; every token change rebuilds the backend client.

import { setBackendAccessToken } from '../backend/client';
import { keychain } from '../bridge/commands';
import { deepLinks, log, openUrl } from '../bridge/desktop';
import { buildConfig } from '../config';
import { errorText } from '../lib/errors';
import { setTokenSource } from '../services';
import { AuthService } from './auth';

export function createAuthService(): AuthService {
  const auth = new AuthService({
    issuer: `${buildConfig.backend_url}/auth/v1`,
    clientId: buildConfig.oidc_client_id,
    redirectUri: `${buildConfig.app_identifier}://oauth/callback`,
    keychain: { get: keychain.getItem, set: keychain.setItem, remove: keychain.removeItem },
    openUrl,
    deepLinks,
    log,
    onAccessToken: setBackendAccessToken,
    clientVersion: buildConfig.version,
  });
  // The organisation's services take their bearer token from here.
  setTokenSource(() => auth.getAccessToken());
  return auth;
}

/** The native scheduler's hint that the token is about to expire. */
export function followRefreshHints(
  auth: AuthService,
  listen: (handler: () => void) => () => void,
): () => void {
  return listen(() => {
    log('info', '[scheduler] Token refresh needed — triggering proactive refresh');
    auth
      .getAccessToken()
      .then((token) => {
        if (token) {
          setBackendAccessToken(token);
          log('info', '[scheduler] Token refreshed and Supabase client rebuilt');
        } else {
          log('warn', '[scheduler] Proactive refresh returned no token');
        }
      })
      .catch((e: unknown) => log('warn', `[scheduler] Proactive refresh failed: ${errorText(e)}`));
  });
}
