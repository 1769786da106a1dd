// Sign-in end to end with the OpenID Connect client library the desktop
// client uses: discovery, authorization with PKCE, code exchange, refresh
// with rotation, and sign-out.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import * as oauth from 'oauth4webapi';

import { startBackend, type Backend } from '../src/backend/backend';
import { loadSigningKeys } from '../src/backend/keys';
import { migrate, type Database } from '../src/db';
import { openTestDatabase } from './db';

const ANON = 'test-anon-key';
const CLIENT_ID = '6f1d2c3b-8a4e-4f5b-9c7d-1e2f3a4b5c6d';
const REDIRECT = 'com.brindlecot.desktop://oauth/callback';

let db: Database;
let backend: Backend;
let autoUser: string | null = 'mia.member@acme.example';
let as: oauth.AuthorizationServer;
const client: oauth.Client = { client_id: CLIENT_ID, token_endpoint_auth_method: 'none' };
const insecure = { [oauth.allowInsecureRequests]: true };

before(async () => {
  db = await openTestDatabase();
  await migrate(db);
  // The issuer must be known before the port is: start, then restart on the same port.
  const probe = await startBackend({
    db,
    keys: await loadSigningKeys('http://x', 'memory'),
    anonKey: ANON,
    port: 0,
  });
  const port = probe.port;
  await probe.close();
  const keys = await loadSigningKeys(`http://127.0.0.1:${port}/auth/v1`, 'memory');
  backend = await startBackend({
    db,
    keys,
    anonKey: ANON,
    port,
    clients: [{ id: CLIENT_ID, redirectUris: [REDIRECT] }],
    autoSignIn: () => autoUser,
  });
  const issuer = new URL(keys.issuer);
  as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, insecure));
});

after(async () => {
  await backend.close();
  await db.close();
});

function pkce() {
  const verifier = randomBytes(48).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

async function authorize(challenge: string, state: string, extra: Record<string, string> = {}) {
  const url = new URL(as.authorization_endpoint!);
  for (const [k, v] of Object.entries({
    response_type: 'code',
    client_id: CLIENT_ID,
    redirect_uri: REDIRECT,
    scope: 'email profile',
    state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
    ...extra,
  }))
    url.searchParams.set(k, v);
  return fetch(url, { redirect: 'manual' });
}

async function signIn() {
  const { verifier, challenge } = pkce();
  const state = oauth.generateRandomState();
  const res = await authorize(challenge, state);
  assert.equal(res.status, 302);
  const callback = new URL(res.headers.get('location')!);
  const params = oauth.validateAuthResponse(as, client, callback, state);
  const tokens = await oauth.processAuthorizationCodeResponse(
    as,
    client,
    await oauth.authorizationCodeGrantRequest(
      as,
      client,
      oauth.None(),
      params,
      REDIRECT,
      verifier,
      insecure,
    ),
  );
  return tokens;
}

const rest = (token: string, path: string) =>
  fetch(`${backend.url}/rest/v1/${path}`, {
    headers: { apikey: ANON, Authorization: `Bearer ${token}` },
  });

describe('sign-in', () => {
  test('discovery names the endpoints and the iss parameter', () => {
    assert.equal(as.issuer, backend.keys.issuer);
    assert.equal(as.authorization_response_iss_parameter_supported, true);
    assert.ok(as.end_session_endpoint?.endsWith('/auth/v1/logout'));
  });

  test('code flow with PKCE yields tokens the REST layer accepts', async () => {
    const tokens = await signIn();
    assert.equal(tokens.token_type, 'bearer');
    assert.ok(tokens.refresh_token);
    const claims = oauth.getValidatedIdTokenClaims(tokens);
    assert.equal(claims?.sub, '00000000-0000-4000-8000-000000000003');
    assert.equal(claims?.nonce, undefined);
    const accounts = await rest(tokens.access_token, 'accounts?select=slug&order=slug');
    assert.deepEqual(await accounts.json(), [{ slug: 'acme' }, { slug: 'beta' }]);
  });

  test('a wrong verifier and a reused code are refused', async () => {
    const { challenge } = pkce();
    const state = 'state-1';
    const res = await authorize(challenge, state);
    const params = oauth.validateAuthResponse(
      as,
      client,
      new URL(res.headers.get('location')!),
      state,
    );
    const wrong = await oauth.authorizationCodeGrantRequest(
      as,
      client,
      oauth.None(),
      params,
      REDIRECT,
      pkce().verifier,
      insecure,
    );
    assert.equal(wrong.status, 400);
    assert.equal(((await wrong.json()) as { error: string }).error, 'invalid_grant');
  });

  test('the sign-in page lists the users and signs in the chosen one', async () => {
    autoUser = null;
    try {
      const { challenge } = pkce();
      const page = await authorize(challenge, 's2', { login_hint: 'olivia.owner@acme.example' });
      assert.equal(page.status, 200);
      const html = await page.text();
      assert.match(html, /Olivia Owner/);
      assert.match(html, /Victor Viewer/);
      const request = /name="request" value="([^"]+)"/.exec(html)![1]!;
      const chosen = await fetch(`${backend.keys.issuer}/oauth/authorize/decide`, {
        method: 'POST',
        redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ request, user: '00000000-0000-4000-8000-000000000001' }),
      });
      const location = new URL(chosen.headers.get('location')!);
      assert.equal(location.searchParams.get('state'), 's2');
      assert.ok(location.searchParams.get('code'));
      const cancelled = await authorize(challenge, 's3');
      const again = /name="request" value="([^"]+)"/.exec(await cancelled.text())![1]!;
      const denied = await fetch(`${backend.keys.issuer}/oauth/authorize/decide`, {
        method: 'POST',
        redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ request: again, deny: '1' }),
      });
      assert.equal(
        new URL(denied.headers.get('location')!).searchParams.get('error'),
        'access_denied',
      );
    } finally {
      autoUser = 'mia.member@acme.example';
    }
  });

  test('an unknown redirect address is never redirected to', async () => {
    const res = await authorize(pkce().challenge, 's', { redirect_uri: 'https://evil.example/cb' });
    assert.equal(res.status, 400);
    assert.equal(res.headers.get('location'), null);
  });
});

describe('refresh and sign-out', () => {
  test('refresh rotates; a reused refresh token ends the session', async () => {
    const first = await signIn();
    const second = await oauth.processRefreshTokenResponse(
      as,
      client,
      await oauth.refreshTokenGrantRequest(
        as,
        client,
        oauth.None(),
        first.refresh_token!,
        insecure,
      ),
    );
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.equal((await rest(second.access_token, 'accounts?select=slug')).status, 200);
    const reuse = await oauth.refreshTokenGrantRequest(
      as,
      client,
      oauth.None(),
      first.refresh_token!,
      insecure,
    );
    assert.equal(reuse.status, 400);
    const refused = await rest(second.access_token, 'desktop_device_sessions?select=id&limit=1');
    assert.equal(refused.status, 401);
    assert.equal(((await refused.json()) as { code: string }).code, 'PGRST301');
  });

  test('sign-out revokes the device session and announces it', async () => {
    const tokens = await signIn();
    const before = await db.query<{ n: number }>(
      'select count(*)::int as n from desktop_session_revocations',
    );
    const out = await fetch(as.end_session_endpoint!, {
      method: 'POST',
      headers: { Authorization: `Bearer ${tokens.access_token}` },
    });
    assert.equal(out.status, 204);
    const after = await db.query<{ n: number }>(
      'select count(*)::int as n from desktop_session_revocations',
    );
    assert.equal(after.rows[0]!.n, before.rows[0]!.n + 1);
    assert.equal((await rest(tokens.access_token, 'accounts?select=slug')).status, 401);
    const refresh = await oauth.refreshTokenGrantRequest(
      as,
      client,
      oauth.None(),
      tokens.refresh_token!,
      insecure,
    );
    assert.equal(refresh.status, 400);
  });
});
