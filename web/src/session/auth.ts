// Sign-in and tokens: the OAuth 2.0 authorization-code flow with PKCE
// against the backend's OpenID Connect provider, through the system browser
// and a deep link back into the app. Tokens live in the system keyring
// through the keychain commands; nothing of a token is ever logged.

import * as oauth from 'oauth4webapi';

import { errorText } from '../lib/errors';

export const TOKENS_KEY = 'brindlecot_oauth_tokens';
export const STATE_KEY = 'brindlecot_oauth_state';
export const VERIFIER_KEY = 'brindlecot_oauth_code_verifier';
export const LEGACY_KEYS = [
  'sb-auth-auth-token',
  'sb-auth-auth-token-code-verifier',
  'supabase_sb-auth-auth-token',
  'supabase_sb-auth-auth-token-code-verifier',
  'supabase_oauth_code_verifier',
  'supabase_oauth_state',
  'supabase_oauth_redirect_uri',
];

/** How long a sign-in waits for the browser before a new one may start. */
export const CALLBACK_TIMEOUT_MS = 10 * 60_000;

export interface StoredTokens {
  access_token: string;
  refresh_token: string;
  expires_at_unix_seconds: number;
  token_type: string;
  scope: string;
  /** How long the access token was issued for (absent in tokens stored by earlier versions). */
  lifetime_seconds?: number;
}

/**
 * Seconds before its expiry at which an access token is renewed: a minute, or half its life
 * for a token issued for less than two minutes (never under ten seconds), so a short-lived
 * token is not renewed on every request, each renewal rotating the refresh token.
 */
export function renewalLeadSeconds(lifetimeSeconds: number | undefined): number {
  if (!lifetimeSeconds || lifetimeSeconds <= 0) return 60;
  return Math.min(60, Math.max(10, Math.floor(lifetimeSeconds / 2)));
}

export interface TokenUser {
  id: string;
  email: string;
  role: string;
  aud: string;
  app_metadata: Record<string, unknown>;
  user_metadata: Record<string, unknown>;
}

export type AuthEvent = 'signed-in' | 'token-refreshed' | 'signed-out';
type LogLevel = 'error' | 'warn' | 'info' | 'debug';

export class AuthError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly status?: number,
  ) {
    super(message);
  }
}
export const discoveryError = (m: string) => new AuthError('OAUTH_DISCOVERY_ERROR', m);
export const stateMismatch = (m: string) => new AuthError('OAUTH_STATE_MISMATCH', m);
export const codeExchangeError = (m: string, status?: number) =>
  new AuthError('OAUTH_CODE_EXCHANGE_ERROR', m, status);
export const keychainError = (m: string) => new AuthError('KEYCHAIN_ERROR', m);
export const refreshError = (m: string, status?: number) =>
  new AuthError('OAUTH_REFRESH_ERROR', m, status);

/**
 * Whether a failed refresh means the server refused the grant (the session
 * is over) rather than that it could not be asked (offline, a server
 * fault), after which the tokens are kept for the next try.
 */
export function refusedByServer(e: unknown): boolean {
  if (e instanceof AuthError) return e.code === 'OAUTH_REFRESH_ERROR';
  // An OAuth error answer ("invalid_grant" for a revoked or reused token, …).
  if (e instanceof oauth.ResponseBodyError) return e.status >= 400 && e.status < 500;
  if (e instanceof oauth.WWWAuthenticateChallengeError) return true;
  return false;
}

export interface AuthDeps {
  issuer: string;
  clientId: string;
  redirectUri: string;
  scope?: string;
  keychain: {
    get(key: string): Promise<string | null>;
    set(key: string, value: string): Promise<unknown>;
    remove(key: string): Promise<unknown>;
  };
  openUrl(url: string): Promise<unknown>;
  deepLinks: {
    current(): Promise<string[] | null>;
    onOpenUrl(handler: (urls: string[]) => void): () => void;
  };
  log(level: LogLevel, message: string): void;
  /** Called with the access token whenever it changes (null: signed out). */
  onAccessToken(token: string | null): void;
  nowMs?: () => number;
  fetch?: typeof fetch;
  /** Sent with the code exchange ("X-Desktop-Version"), so the device session records it. */
  clientVersion?: string;
  callbackTimeoutMs?: number;
}

/** The callback URL for logs: at most 80 characters, the code hidden. */
export function redactCallback(url: string): string {
  return hideParams(url, ['code']).slice(0, 80);
}

/** The authorization URL for logs: its `state` hidden. */
export function redactAuthorizationUrl(url: string): string {
  return hideParams(url, ['state']);
}

/**
 * `url` without control characters (a link from outside must not start a
 * log line of its own) and with every value of the named parameters hidden.
 */
function hideParams(url: string, names: string[]): string {
  // eslint-disable-next-line no-control-regex
  const visible = url.replace(/[\u0000-\u001f\u007f]/g, '');
  const pattern = new RegExp(`([?&#](?:${names.join('|')})=)[^&#]*`, 'g');
  return visible.replace(pattern, '$1[hidden]');
}

/** The claims of a JWT's payload (base64url, RFC 7515); null when unreadable. */
export function decodeJwtPayload(token: string): Record<string, unknown> | null {
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    const b64 = part
      .replace(/-/g, '+')
      .replace(/_/g, '/')
      .padEnd(Math.ceil(part.length / 4) * 4, '=');
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const value: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return value && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

type Waiter = (url: string | Error) => void;

export class AuthService {
  private discovery: oauth.AuthorizationServer | null = null;
  private tokens: StoredTokens | null = null;
  private refreshing: Promise<StoredTokens> | null = null;
  private signingIn = false;
  private waiter: Waiter | null = null;
  private intake = false;
  private listeners = new Map<AuthEvent, Set<() => void>>();
  private readonly client: oauth.Client;
  private readonly scope: string;

  constructor(private readonly d: AuthDeps) {
    this.client = { client_id: d.clientId, token_endpoint_auth_method: 'none' };
    this.scope = d.scope ?? 'email profile';
  }

  private now(): number {
    return this.d.nowMs ? this.d.nowMs() : Date.now();
  }

  // Loopback issuers (the devstack) are plain HTTP.
  private get options() {
    const loopback = /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(`${this.d.issuer}/`);
    return {
      ...(loopback ? { [oauth.allowInsecureRequests]: true } : {}),
      ...(this.d.fetch ? { [oauth.customFetch]: this.d.fetch } : {}),
    };
  }

  subscribe(event: AuthEvent, listener: () => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  private emit(event: AuthEvent): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) l();
  }

  isAuthenticated(): boolean {
    return this.tokens !== null;
  }

  /** The access token held right now, without refreshing it; null when signed out. */
  heldAccessToken(): string | null {
    return this.tokens?.access_token ?? null;
  }

  getUserFromToken(): TokenUser | null {
    if (!this.tokens) return null;
    const c = decodeJwtPayload(this.tokens.access_token);
    if (!c) return null;
    const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
    const obj = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
    return {
      id: text(c.sub, ''),
      email: text(c.email, ''),
      role: text(c.role, 'authenticated'),
      aud: text(c.aud, 'authenticated'),
      app_metadata: obj(c.app_metadata),
      user_metadata: obj(c.user_metadata),
    };
  }

  async getDiscovery(): Promise<oauth.AuthorizationServer> {
    if (this.discovery) return this.discovery;
    this.d.log('info', `[auth] Fetching OIDC discovery from ${this.d.issuer}`);
    try {
      const issuer = new URL(this.d.issuer);
      const as = await oauth.processDiscoveryResponse(
        issuer,
        await oauth.discoveryRequest(issuer, this.options),
      );
      this.discovery = as;
      this.d.log(
        'debug',
        `[auth] Discovery complete: authorization_endpoint=${as.authorization_endpoint}, token_endpoint=${as.token_endpoint}`,
      );
      return as;
    } catch (e) {
      throw discoveryError(`Failed to fetch OIDC discovery from ${this.d.issuer}: ${errorText(e)}`);
    }
  }

  // ---- deep-link intake ------------------------------------------------------

  // A callback counts only while a sign-in waits for it: one that comes at
  // any other time (a link planted over the session bus, a stale browser
  // tab) is dropped, so it cannot spoil the next sign-in.
  private deliver(url: string): void {
    if (!this.waiter) {
      this.d.log('warn', '[auth] Sign-in callback ignored: no sign-in is waiting for one');
      return;
    }
    const w = this.waiter;
    this.waiter = null;
    w(url);
  }

  private async registerIntake(): Promise<void> {
    if (this.intake) return;
    this.intake = true;
    try {
      for (const url of (await this.d.deepLinks.current()) ?? []) {
        if (!url.includes('/oauth/callback')) continue;
        this.d.log('debug', `[auth] Cold-start deep link: ${redactCallback(url)}`);
        this.deliver(url);
      }
    } catch (e) {
      this.d.log('error', `[auth] Cold-start deep link check failed: ${errorText(e)}`);
    }
    this.d.deepLinks.onOpenUrl((urls) => {
      for (const url of urls) {
        if (!url.includes('/oauth/callback')) continue;
        this.d.log('debug', `[auth] Deep link received: ${redactCallback(url)}`);
        this.deliver(url);
      }
    });
    this.d.log('debug', '[auth] Deep link listener registered');
  }

  private waitForCallback(): Promise<string> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.waiter === settle) this.waiter = null;
        reject(new AuthError('OAUTH_TIMEOUT', 'Sign-in timed out: the browser did not return'));
      }, this.d.callbackTimeoutMs ?? CALLBACK_TIMEOUT_MS);
      const settle: Waiter = (url) => {
        clearTimeout(timer);
        if (url instanceof Error) reject(url);
        else resolve(url);
      };
      this.waiter = settle;
    });
  }

  /** Gives up waiting for the browser, so a new sign-in can start. */
  cancelSignIn(): void {
    if (!this.waiter) return;
    const w = this.waiter;
    this.waiter = null;
    w(new AuthError('OAUTH_CANCELLED', 'Sign-in cancelled'));
  }

  isSigningIn(): boolean {
    return this.signingIn;
  }

  // ---- tokens in the keychain ---------------------------------------------------

  private async store(record: StoredTokens): Promise<void> {
    try {
      await this.d.keychain.set(TOKENS_KEY, JSON.stringify(record));
    } catch (e) {
      throw keychainError(`Failed to write keychain key "${TOKENS_KEY}": ${errorText(e)}`);
    }
    this.tokens = record;
    this.d.onAccessToken(record.access_token);
    this.d.log('debug', '[auth] Tokens saved to keychain');
  }

  private async clear(): Promise<void> {
    await this.d.keychain
      .remove(TOKENS_KEY)
      .catch((e: unknown) =>
        this.d.log('warn', `[auth] Removing the stored tokens failed: ${errorText(e)}`),
      );
    this.tokens = null;
    this.d.onAccessToken(null);
    this.d.log('debug', '[auth] Tokens cleared from keychain');
  }

  private record(
    response: oauth.TokenEndpointResponse,
    previous: StoredTokens | null,
    scopeDefault: string,
  ): StoredTokens {
    const expiresIn = typeof response.expires_in === 'number' ? response.expires_in : 3600;
    return {
      access_token: response.access_token,
      refresh_token: response.refresh_token ?? previous?.refresh_token ?? '',
      expires_at_unix_seconds: Math.floor(this.now() / 1000) + expiresIn,
      token_type: (response.token_type ?? 'bearer').toLowerCase(),
      scope: typeof response.scope === 'string' ? response.scope : scopeDefault,
      lifetime_seconds: expiresIn,
    };
  }

  // ---- start --------------------------------------------------------------------

  async init(): Promise<void> {
    await this.registerIntake();
    const text = await this.d.keychain.get(TOKENS_KEY).catch(() => null);
    if (text) {
      try {
        const parsed = JSON.parse(text) as StoredTokens;
        if (typeof parsed?.access_token !== 'string') throw new Error('no access token');
        this.tokens = parsed;
        this.d.onAccessToken(parsed.access_token);
      } catch {
        this.d.log('debug', '[auth] Failed to parse stored tokens — clearing');
        await this.clear();
      }
    }
    this.d.log(
      'debug',
      this.tokens
        ? `[auth] Loaded stored session (expires_at=${this.tokens.expires_at_unix_seconds})`
        : '[auth] No stored session found',
    );
    for (const key of LEGACY_KEYS)
      await this.d.keychain
        .remove(key)
        .catch((e: unknown) =>
          this.d.log('warn', `[auth] Removing a legacy item failed: ${errorText(e)}`),
        );
    this.d.log('debug', '[auth] Legacy keychain cleanup complete');
  }

  // ---- sign-in --------------------------------------------------------------------

  async signIn(loginHint?: string): Promise<{ error: AuthError | Error | null }> {
    if (this.signingIn)
      return { error: new AuthError('OAUTH_IN_PROGRESS', 'Sign-in already in progress') };
    this.signingIn = true;
    try {
      this.d.log('info', '[auth] Starting sign-in flow');
      const as = await this.getDiscovery();
      if (!as.authorization_endpoint)
        throw discoveryError('Discovery document missing authorization_endpoint');
      const verifier = oauth.generateRandomCodeVerifier();
      const state = oauth.generateRandomState();
      await this.d.keychain.set(VERIFIER_KEY, verifier);
      await this.d.keychain.set(STATE_KEY, state);
      const url = new URL(as.authorization_endpoint);
      url.searchParams.set('response_type', 'code');
      url.searchParams.set('client_id', this.d.clientId);
      url.searchParams.set('redirect_uri', this.d.redirectUri);
      url.searchParams.set('scope', this.scope);
      url.searchParams.set('state', state);
      url.searchParams.set('code_challenge', await oauth.calculatePKCECodeChallenge(verifier));
      url.searchParams.set('code_challenge_method', 'S256');
      if (loginHint) url.searchParams.set('login_hint', loginHint);
      this.d.log('debug', `[auth] Authorization URL: ${redactAuthorizationUrl(url.toString())}`);
      // Waiting starts before the browser opens: a quick browser may answer at once.
      const answer = this.waitForCallback();
      try {
        await this.d.openUrl(url.toString());
      } catch (e) {
        // The sign-in ends here with the browser's failure; the wait's own
        // cancellation is part of that, not a second failure.
        answer.catch(() => undefined);
        this.cancelSignIn();
        throw e;
      }
      this.d.log('info', '[auth] Browser opened — waiting for deep-link callback');

      const callback = await answer;
      this.d.log('info', `[auth] Callback received: ${redactCallback(callback)}`);
      // Consumed whatever happens next, so a callback cannot be replayed.
      const storedState = await this.d.keychain.get(STATE_KEY).catch(() => null);
      await this.d.keychain
        .remove(STATE_KEY)
        .catch((e: unknown) =>
          this.d.log('warn', `[auth] Removing the sign-in state failed: ${errorText(e)}`),
        );
      const storedVerifier = await this.d.keychain.get(VERIFIER_KEY).catch(() => null);
      await this.d.keychain
        .remove(VERIFIER_KEY)
        .catch((e: unknown) =>
          this.d.log('warn', `[auth] Removing the PKCE verifier failed: ${errorText(e)}`),
        );
      if (!storedState) throw stateMismatch('No stored state found');
      if (!storedVerifier) throw codeExchangeError('No PKCE verifier found');

      const params = new URL(callback).searchParams;
      const error = params.get('error');
      if (error) {
        const description = params.get('error_description');
        throw codeExchangeError(
          `Authorization failed: ${error}${description ? ` — ${description}` : ''}`,
        );
      }
      let validated: URLSearchParams;
      try {
        validated = oauth.validateAuthResponse(as, this.client, params, storedState);
      } catch (e) {
        const message = errorText(e);
        throw /state/i.test(message) ? stateMismatch(message) : e;
      }
      this.d.log('debug', '[auth] Authorization response validated');

      this.d.log('info', '[auth] Exchanging authorization code for tokens');
      const response = await oauth.authorizationCodeGrantRequest(
        as,
        this.client,
        oauth.None(),
        validated,
        this.d.redirectUri,
        storedVerifier,
        {
          ...this.options,
          ...(this.d.clientVersion
            ? { headers: { 'X-Desktop-Version': this.d.clientVersion } }
            : {}),
        },
      );
      const result = await oauth.processAuthorizationCodeResponse(as, this.client, response);
      await this.store(this.record(result, null, this.scope));
      this.d.log('info', '[auth] Sign-in complete — tokens stored');
      this.emit('signed-in');
      return { error: null };
    } catch (e) {
      const code = e instanceof AuthError ? e.code : ((e as { code?: string }).code ?? 'none');
      this.d.log('error', `[auth] Sign-in failed: ${errorText(e)} (code=${code})`);
      return { error: e instanceof Error ? e : new Error(errorText(e)) };
    } finally {
      this.signingIn = false;
    }
  }

  // ---- access token and refresh ------------------------------------------------------

  async getAccessToken(): Promise<string | null> {
    if (!this.tokens) return null;
    const left = this.tokens.expires_at_unix_seconds - Math.floor(this.now() / 1000);
    if (left > renewalLeadSeconds(this.tokens.lifetime_seconds)) return this.tokens.access_token;
    this.d.log('debug', '[auth] Access token expiring soon — refreshing proactively');
    try {
      return (await this.refresh()).access_token;
    } catch {
      return null;
    }
  }

  async forceRefresh(): Promise<StoredTokens | null> {
    try {
      return await this.refresh();
    } catch {
      return null;
    }
  }

  private refresh(): Promise<StoredTokens> {
    if (this.refreshing) return this.refreshing;
    const run = (async () => {
      try {
        const as = await this.getDiscovery();
        this.d.log('info', '[auth] Refreshing access token');
        const current = this.tokens;
        if (!current?.refresh_token) throw refreshError('No refresh token held');
        let result: oauth.TokenEndpointResponse;
        try {
          const response = await oauth.refreshTokenGrantRequest(
            as,
            this.client,
            oauth.None(),
            current.refresh_token,
            this.options,
          );
          result = await oauth.processRefreshTokenResponse(as, this.client, response);
        } catch (e) {
          throw refusedByServer(e)
            ? refreshError(
                `The server refused the refresh: ${errorText(e)}`,
                e instanceof oauth.ResponseBodyError ? e.status : undefined,
              )
            : e;
        }
        const next = this.record(result, current, '');
        await this.store(next);
        this.emit('token-refreshed');
        this.d.log('info', '[auth] Token refresh succeeded');
        return next;
      } catch (e) {
        if (refusedByServer(e)) {
          this.d.log('warn', `[auth] Refresh failed: ${errorText(e)}`);
          await this.clear();
          this.emit('signed-out');
        } else {
          // Offline or a server fault: the session goes on with the tokens
          // kept; the next request or scheduler hint tries again.
          this.d.log(
            'warn',
            `[auth] Refresh failed unexpectedly: ${errorText(e)}; keeping the session for the next try`,
          );
        }
        throw e;
      }
    })();
    this.refreshing = run;
    void run.then(
      () => (this.refreshing = null),
      () => (this.refreshing = null),
    );
    return run;
  }

  // ---- sign-out ----------------------------------------------------------------------

  async signOut(): Promise<void> {
    const token = this.tokens?.access_token;
    if (token) {
      let endpoint = `${this.d.issuer}/logout`;
      try {
        endpoint = (await this.getDiscovery()).end_session_endpoint ?? endpoint;
      } catch {
        // the fallback address will do
      }
      try {
        const res = await (this.d.fetch ?? fetch)(endpoint, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}` },
        });
        if (res.ok) this.d.log('debug', '[auth] Server-side sign-out acknowledged');
        else
          this.d.log(
            'warn',
            `[auth] Server-side sign-out returned ${res.status}; proceeding with local clear`,
          );
      } catch (e) {
        this.d.log(
          'warn',
          `[auth] Server-side sign-out failed (${errorText(e)}); proceeding with local clear`,
        );
      }
    }
    await this.clear();
    this.emit('signed-out');
    this.d.log('info', '[auth] Signed out');
  }
}
