// @vitest-environment node
// The sign-in service needs no DOM; Node's own WebCrypto avoids jsdom's realm mismatch.
import { describe, expect, it, vi } from 'vitest';

import {
  AuthService,
  decodeJwtPayload,
  LEGACY_KEYS,
  redactCallback,
  STATE_KEY,
  TOKENS_KEY,
  VERIFIER_KEY,
  type StoredTokens,
} from './auth';

const ISSUER = 'http://127.0.0.1:8600/auth/v1';
const CLIENT = '6f1d2c3b-8a4e-4f5b-9c7d-1e2f3a4b5c6d';
const REDIRECT = 'com.brindlecot.desktop://oauth/callback';

const b64url = (v: unknown) =>
  btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(v))))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
const jwt = (claims: Record<string, unknown>) =>
  `${b64url({ alg: 'ES256', typ: 'JWT' })}.${b64url(claims)}.c2ln`;

interface Harness {
  auth: AuthService;
  keychain: Map<string, string>;
  net: { offline: boolean };
  opened: string[];
  events: string[];
  tokenRequests: URLSearchParams[];
  tokenVersions: (string | null)[];
  tokensSeen: (string | null)[];
  deliver(url: string): void;
  logs: string[];
}

function harness(
  options: {
    stored?: string;
    nowSecs?: () => number;
    token?: (form: URLSearchParams) => Response | Promise<Response>;
    offline?: boolean;
    /** Keys whose writes the keyring refuses. */
    refuseWrites?: string[];
    /** What the browser does once opened, before openUrl returns. */
    onOpen?: () => Promise<void>;
  } = {},
): Harness {
  const keychain = new Map<string, string>();
  if (options.stored !== undefined) keychain.set(TOKENS_KEY, options.stored);
  const opened: string[] = [];
  const events: string[] = [];
  const tokenRequests: URLSearchParams[] = [];
  const tokenVersions: (string | null)[] = [];
  const tokensSeen: (string | null)[] = [];
  const logs: string[] = [];
  let onUrls: ((urls: string[]) => void) | null = null;
  const net = { offline: options.offline ?? false };
  const fakeFetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    if (net.offline) throw new TypeError('network down');
    const url = String(input instanceof Request ? input.url : input);
    if (url.endsWith('/.well-known/openid-configuration')) {
      return Response.json({
        issuer: ISSUER,
        authorization_endpoint: `${ISSUER}/oauth/authorize`,
        token_endpoint: `${ISSUER}/oauth/token`,
        end_session_endpoint: `${ISSUER}/logout`,
        id_token_signing_alg_values_supported: ['ES256'],
        authorization_response_iss_parameter_supported: true,
      });
    }
    if (url.endsWith('/oauth/token')) {
      const body = input instanceof Request ? await input.text() : String(init?.body ?? '');
      const form = new URLSearchParams(body);
      tokenRequests.push(form);
      const headers = new Headers(input instanceof Request ? input.headers : init?.headers);
      tokenVersions.push(headers.get('x-desktop-version'));
      return options.token ? options.token(form) : issue();
    }
    if (url.endsWith('/logout')) return new Response(null, { status: 204 });
    return new Response('not found', { status: 404 });
  };
  const auth = new AuthService({
    issuer: ISSUER,
    clientId: CLIENT,
    redirectUri: REDIRECT,
    // Answers as the native keychain commands do: failures are {kind, message} objects.
    keychain: {
      get: async (k) => keychain.get(k) ?? null,
      set: async (k, v) => {
        if (options.refuseWrites?.includes(k))
          throw { kind: 'keychain', message: 'the keyring is locked' };
        keychain.set(k, v);
      },
      remove: async (k) => {
        if (!LEGACY_KEYS.includes(k) && !k.startsWith('brindlecot_'))
          throw {
            kind: 'keychain',
            message: `key '${k}' is not in the permitted keychain key allowlist`,
          };
        keychain.delete(k);
      },
    },
    openUrl: async (u) => {
      opened.push(u);
      await options.onOpen?.();
    },
    deepLinks: { current: async () => null, onOpenUrl: (h) => ((onUrls = h), () => undefined) },
    log: (level, m) => void logs.push(`${level} ${m}`),
    onAccessToken: (t) => void tokensSeen.push(t),
    nowMs: options.nowSecs ? () => options.nowSecs!() * 1000 : undefined,
    fetch: fakeFetch as typeof fetch,
    callbackTimeoutMs: 200,
    clientVersion: '1.9.7',
  });
  for (const e of ['signed-in', 'token-refreshed', 'signed-out'] as const)
    auth.subscribe(e, () => events.push(e));
  return {
    auth,
    net,
    keychain,
    opened,
    events,
    tokenRequests,
    tokenVersions,
    tokensSeen,
    logs,
    deliver: (url) => onUrls?.([url]),
  };
}

function issue(extra: Record<string, unknown> = {}): Response {
  const now = Math.floor(Date.now() / 1000);
  return Response.json({
    access_token: jwt({ sub: 'u1', email: 'mia@acme.example', role: 'authenticated' }),
    token_type: 'Bearer',
    expires_in: 3600,
    refresh_token: 'r-new',
    id_token: jwt({ iss: ISSUER, aud: CLIENT, sub: 'u1', iat: now, exp: now + 3600 }),
    ...extra,
  });
}

const record = (expiresAt: number, refresh = 'r-old', lifetime?: number): string =>
  JSON.stringify({
    access_token: jwt({ sub: 'u1', email: 'mia@acme.example' }),
    refresh_token: refresh,
    expires_at_unix_seconds: expiresAt,
    token_type: 'bearer',
    scope: 'email profile',
    ...(lifetime ? { lifetime_seconds: lifetime } : {}),
  } satisfies StoredTokens);

async function callbackFor(h: Harness, params: Record<string, string>) {
  const url = new URL(h.opened.at(-1)!);
  const state = params.state ?? url.searchParams.get('state')!;
  const cb = new URL(REDIRECT);
  for (const [k, v] of Object.entries({ iss: ISSUER, ...params, state })) cb.searchParams.set(k, v);
  return cb.toString();
}

describe('access token timing', () => {
  const now = 1_800_000_000;
  // A token of an hour (or stored without its lifetime) is renewed in its last minute; a
  // short-lived one in the second half of its life, not on every request from its start.
  it.each([
    [61, undefined, 0],
    [60, undefined, 1],
    [0, undefined, 1],
    [60, 3600, 1],
    [30, 30, 0],
    [16, 30, 0],
    [15, 30, 1],
    [10, 12, 1],
  ])(
    '%i seconds before expiry of a token of %s seconds sends %i refresh requests',
    async (left, lifetime, requests) => {
      const h = harness({ stored: record(now + left, 'r-old', lifetime), nowSecs: () => now });
      await h.auth.init();
      const token = await h.auth.getAccessToken();
      expect(h.tokenRequests.length).toBe(requests);
      expect(token).toBeTruthy();
      if (requests) {
        expect(h.tokenRequests[0]!.get('grant_type')).toBe('refresh_token');
        expect(h.tokenRequests[0]!.get('refresh_token')).toBe('r-old');
        expect(h.events).toEqual(['token-refreshed']);
      }
    },
  );

  it('keeps the old refresh token and assumes an hour when the answer has neither', async () => {
    const h = harness({
      stored: record(now),
      nowSecs: () => now,
      token: () => issue({ refresh_token: undefined, expires_in: undefined, scope: undefined }),
    });
    await h.auth.init();
    await h.auth.getAccessToken();
    const stored = JSON.parse(h.keychain.get(TOKENS_KEY)!) as StoredTokens;
    expect(stored.refresh_token).toBe('r-old');
    expect(stored.expires_at_unix_seconds).toBe(now + 3600);
    expect(stored.token_type).toBe('bearer');
    expect(stored.scope).toBe('');
  });

  it('shares one refresh between concurrent callers', async () => {
    const h = harness({ stored: record(now), nowSecs: () => now });
    await h.auth.init();
    const [a, b] = await Promise.all([h.auth.getAccessToken(), h.auth.getAccessToken()]);
    expect(h.tokenRequests.length).toBe(1);
    expect(a).toBe(b);
  });

  it.each([
    ['the network is down', { offline: true }],
    ['the server fails', { token: () => new Response('upstream down', { status: 503 }) }],
  ])('keeps the session when the refresh fails because %s', async (_why, failure) => {
    let serverUp = false;
    const h = harness({
      stored: record(now),
      nowSecs: () => now,
      ...failure,
      token: () =>
        serverUp || !('token' in failure) ? issue() : (failure.token as () => Response)(),
    });
    await h.auth.init();
    expect(await h.auth.getAccessToken()).toBeNull();
    expect(h.auth.isAuthenticated()).toBe(true);
    expect(h.keychain.get(TOKENS_KEY)).toBe(record(now));
    expect(h.events).toEqual([]);
    // The next try, once the server answers, renews the session.
    h.net.offline = false;
    serverUp = true;
    expect(await h.auth.getAccessToken()).toBeTruthy();
    expect(h.events).toEqual(['token-refreshed']);
    expect(h.tokenRequests.at(-1)?.get('refresh_token')).toBe('r-old');
  });

  it('signs out when the server refuses the refresh', async () => {
    const h = harness({
      stored: record(now),
      nowSecs: () => now,
      token: () => Response.json({ error: 'invalid_grant' }, { status: 400 }),
    });
    await h.auth.init();
    expect(await h.auth.getAccessToken()).toBeNull();
    expect(h.keychain.has(TOKENS_KEY)).toBe(false);
    expect(h.events).toEqual(['signed-out']);
    expect(h.auth.isAuthenticated()).toBe(false);
    expect(h.tokensSeen.at(-1)).toBeNull();
    expect(h.logs).toContain(
      'warn [auth] Refresh failed: The server refused the refresh: server responded with an error in the response body',
    );
  });
});

describe('sign-in', () => {
  it('runs the browser flow with PKCE and stores the tokens', async () => {
    const h = harness();
    await h.auth.init();
    const done = h.auth.signIn('mia@acme.example');
    await vi.waitFor(() => expect(h.opened.length).toBe(1));
    const url = new URL(h.opened[0]!);
    expect([...url.searchParams.keys()]).toEqual([
      'response_type',
      'client_id',
      'redirect_uri',
      'scope',
      'state',
      'code_challenge',
      'code_challenge_method',
      'login_hint',
    ]);
    h.deliver(await callbackFor(h, { code: 'c-1' }));
    expect((await done).error).toBeNull();
    expect(h.tokenRequests[0]!.get('code_verifier')).toMatch(/^[A-Za-z0-9_-]{43,128}$/);
    expect(h.tokenRequests[0]!.get('grant_type')).toBe('authorization_code');
    // The device session the exchange opens records this program's version.
    expect(h.tokenVersions[0]).toBe('1.9.7');
    expect(h.events).toEqual(['signed-in']);
    expect(h.auth.getUserFromToken()?.email).toBe('mia@acme.example');
    expect(h.keychain.has(STATE_KEY) || h.keychain.has(VERIFIER_KEY)).toBe(false);
    expect(h.logs.join('\n')).not.toContain('c-1');
  });

  it('refuses a second sign-in while one waits, and frees it on cancel', async () => {
    const h = harness();
    await h.auth.init();
    const first = h.auth.signIn();
    await vi.waitFor(() => expect(h.opened.length).toBe(1));
    expect((await h.auth.signIn()).error?.message).toBe('Sign-in already in progress');
    expect(h.opened.length).toBe(1);
    h.auth.cancelSignIn();
    expect((await first).error?.message).toBe('Sign-in cancelled');
    const second = h.auth.signIn();
    await vi.waitFor(() => expect(h.opened.length).toBe(2));
    h.auth.cancelSignIn();
    await second;
  });

  it('gives up after the time-out so a new sign-in can start', async () => {
    const h = harness();
    await h.auth.init();
    const result = await h.auth.signIn();
    expect(result.error?.message).toBe('Sign-in timed out: the browser did not return');
    expect(h.auth.isSigningIn()).toBe(false);
  });

  it('ignores a callback that arrives while no sign-in waits; the next sign-in completes', async () => {
    const h = harness();
    await h.auth.init();
    h.deliver(`${REDIRECT}?code=planted&state=stale-state&iss=${encodeURIComponent(ISSUER)}`);
    expect(h.logs.some((l) => l.includes('Sign-in callback ignored'))).toBe(true);
    const done = h.auth.signIn();
    await vi.waitFor(() => expect(h.opened.length).toBe(1));
    h.deliver(await callbackFor(h, { code: 'c-2' }));
    expect((await done).error).toBeNull();
    expect(h.tokenRequests.map((f) => f.get('code'))).toEqual(['c-2']);
  });

  it('takes a callback that comes while the browser is still being opened', async () => {
    // A browser that answers before openUrl returns.
    const h: Harness = harness({
      onOpen: async () => h.deliver(await callbackFor(h, { code: 'quick' })),
    });
    await h.auth.init();
    expect((await h.auth.signIn()).error).toBeNull();
  });

  it('reports an error callback with its description', async () => {
    const h = harness();
    await h.auth.init();
    const done = h.auth.signIn();
    await vi.waitFor(() => expect(h.opened.length).toBe(1));
    h.deliver(
      await callbackFor(h, { error: 'access_denied', error_description: 'the user cancelled' }),
    );
    expect((await done).error?.message).toBe(
      'Authorization failed: access_denied — the user cancelled',
    );
  });
});

describe('start and sign-out', () => {
  it('reports a keychain refusal at sign-in by its message', async () => {
    const h = harness({ refuseWrites: ['brindlecot_oauth_code_verifier'] });
    await h.auth.init();
    const { error } = await h.auth.signIn();
    expect(error?.message).toBe('keychain: the keyring is locked');
    expect(h.logs.at(-1)).toBe(
      'error [auth] Sign-in failed: keychain: the keyring is locked (code=none)',
    );
  });

  it('clears stored tokens that do not parse and always asks to remove the legacy keys', async () => {
    const h = harness({ stored: 'not json' });
    for (const k of LEGACY_KEYS) h.keychain.set(k, 'old');
    await h.auth.init();
    for (const k of LEGACY_KEYS) expect(h.keychain.has(k)).toBe(false);
    expect(h.keychain.has(TOKENS_KEY)).toBe(false);
    expect(h.auth.isAuthenticated()).toBe(false);
    expect(h.logs).toContain('debug [auth] Legacy keychain cleanup complete');
  });

  it('reads users from tokens whose payload encodes to "-" and "_"', async () => {
    const payload = {
      sub: 'u-ü',
      email: 'zoë@acme.example',
      user_metadata: { name: 'Zoë Ñúñez ÿ?>' },
    };
    const token = jwt(payload);
    expect(token.split('.')[1]).toMatch(/[-_]/);
    expect(decodeJwtPayload(token)).toEqual(payload);
  });

  it('signs out locally even with the network down', async () => {
    const h = harness({ stored: record(1_900_000_000), offline: true });
    await h.auth.init();
    await h.auth.signOut();
    expect(h.keychain.has(TOKENS_KEY)).toBe(false);
    expect(h.events).toEqual(['signed-out']);
    expect(h.logs.some((l) => l.startsWith('warn [auth] Server-side sign-out failed'))).toBe(true);
  });

  it('cuts callback URLs to 80 characters with the code hidden', () => {
    const cut = redactCallback(`${REDIRECT}?code=SECRET123&state=${'s'.repeat(80)}`);
    expect(cut.length).toBe(80);
    expect(cut).not.toContain('SECRET123');
  });

  it.each([
    ['every code', 'x://cb?code=ONE&x=1&code=TWO', 'x://cb?code=[hidden]&x=1&code=[hidden]'],
    ['a code after #', 'x://cb#code=ONE', 'x://cb#code=[hidden]'],
    ['a forged log line', 'x://cb?code=ONE\n2026 info [auth] Signed in', 'x://cb?code=[hidden]'],
  ])('hides %s in a callback and drops control characters', (_, url, shown) => {
    expect(redactCallback(url)).toBe(shown);
  });

  it('logs the authorization URL without its state', async () => {
    const h = harness();
    await h.auth.init();
    void h.auth.signIn('mia@acme.example');
    await vi.waitFor(() => expect(h.opened.length).toBe(1));
    const state = new URL(h.opened[0]!).searchParams.get('state')!;
    const line = h.logs.find((l) => l.includes('Authorization URL'))!;
    expect(line).toContain('state=[hidden]');
    expect(line).not.toContain(state);
    h.auth.cancelSignIn();
  });
});
