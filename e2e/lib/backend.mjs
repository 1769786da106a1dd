// Another person at the devstack's backend without a window: signs a seeded
// user in through the same code flow the app uses (the devstack's automatic
// sign-in answers for them) and calls the REST API with their token.

import { createHash, randomBytes } from 'node:crypto';

import { autoSignIn, setAutoSignIn } from './app.mjs';

const BACKEND = 'http://127.0.0.1:8600';
const ANON_KEY = 'devstack-anon-key';
const CLIENT_ID = '6f1d2c3b-8a4e-4f5b-9c7d-1e2f3a4b5c6d';
const REDIRECT = 'com.brindlecot.desktop://oauth/callback';

const b64url = (buf) => buf.toString('base64url');

/** An access token of the seeded user `email`. */
export async function tokenFor(email) {
  const before = await autoSignIn();
  await setAutoSignIn(email);
  try {
    const verifier = b64url(randomBytes(32));
    const challenge = b64url(createHash('sha256').update(verifier).digest());
    const query = new URLSearchParams({
      client_id: CLIENT_ID,
      redirect_uri: REDIRECT,
      response_type: 'code',
      code_challenge: challenge,
      code_challenge_method: 'S256',
      state: b64url(randomBytes(12)),
      scope: 'openid email profile',
    });
    const res = await fetch(`${BACKEND}/auth/v1/oauth/authorize?${query}`, { redirect: 'manual' });
    const code = new URL(res.headers.get('location') ?? 'x:/').searchParams.get('code');
    if (!code) throw new Error(`no code for ${email}: ${res.status} ${res.headers.get('location')}`);
    const token = await fetch(`${BACKEND}/auth/v1/oauth/token`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code',
        client_id: CLIENT_ID,
        code,
        redirect_uri: REDIRECT,
        code_verifier: verifier,
      }),
    });
    if (!token.ok) throw new Error(`token for ${email}: ${token.status} ${await token.text()}`);
    return (await token.json()).access_token;
  } finally {
    await setAutoSignIn(before);
  }
}

/** A REST call as the token's user; resolves to the JSON answer (rows for inserts). */
export async function rest(token, path, { method = 'GET', body } = {}) {
  const res = await fetch(`${BACKEND}/rest/v1/${path}`, {
    method,
    headers: {
      apikey: ANON_KEY,
      authorization: `Bearer ${token}`,
      'content-type': 'application/json',
      prefer: 'return=representation',
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
