// The backend's sign-in service at /auth/v1, an OpenID Connect provider for
// the desktop client's public client: discovery, an authorization endpoint
// with a sign-in page listing the seeded users, PKCE (S256), the
// authorization-code and refresh-token grants with rotation, ID tokens, and
// sign-out that revokes the device session.

import { createHash, randomBytes } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';

import type { Database } from '../db';
import { sendJson } from '../server';
import type { SigningKeys } from './keys';
import { readBody } from './rest';
import { revokeDeviceSession } from './sessions';

export interface AuthOptions {
  db: Database;
  keys: SigningKeys;
  issuer: string; // backend URL + "/auth/v1"
  clients: { id: string; redirectUris: string[] }[];
  /** Signs this e-mail address in without showing the page (tests, demos). */
  autoSignIn?: () => string | null;
  /** How long the access tokens issued from now on last (3600 s without). */
  accessTokenSeconds?: () => number;
}

interface PendingCode {
  clientId: string;
  redirectUri: string;
  challenge: string;
  userId: string;
  scope: string;
  expires: number;
}

interface PendingRequest {
  clientId: string;
  redirectUri: string;
  state: string | null;
  challenge: string;
  scope: string;
  expires: number;
}

const b64url = (b: Buffer) => b.toString('base64url');
const sha256 = (s: string) => createHash('sha256').update(s).digest();
const hashToken = (t: string) => createHash('sha256').update(t).digest('hex');
const escapeHtml = (s: string) =>
  s.replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!,
  );

export class AuthService {
  private codes = new Map<string, PendingCode>();
  private requests = new Map<string, PendingRequest>();

  constructor(private readonly o: AuthOptions) {}

  discovery() {
    const base = this.o.issuer;
    return {
      issuer: base,
      authorization_endpoint: `${base}/oauth/authorize`,
      token_endpoint: `${base}/oauth/token`,
      end_session_endpoint: `${base}/logout`,
      jwks_uri: `${base}/.well-known/jwks.json`,
      response_types_supported: ['code'],
      grant_types_supported: ['authorization_code', 'refresh_token'],
      code_challenge_methods_supported: ['S256'],
      token_endpoint_auth_methods_supported: ['none'],
      scopes_supported: ['openid', 'email', 'profile'],
      subject_types_supported: ['public'],
      id_token_signing_alg_values_supported: ['ES256'],
      authorization_response_iss_parameter_supported: true,
    };
  }

  async handle(
    req: IncomingMessage,
    res: ServerResponse,
    path: string,
    query: URLSearchParams,
  ): Promise<void> {
    if (path === '/.well-known/openid-configuration') return sendJson(res, 200, this.discovery());
    if (path === '/.well-known/jwks.json') return sendJson(res, 200, this.o.keys.jwks());
    if (path === '/oauth/authorize' && req.method === 'GET') return this.authorize(res, query);
    if (path === '/oauth/authorize/decide' && req.method === 'POST') return this.decide(req, res);
    if (path === '/oauth/token' && req.method === 'POST') return this.token(req, res);
    if (path === '/logout' && req.method === 'POST') return this.logout(req, res);
    sendJson(res, 404, { error: 'not_found' });
  }

  private page(res: ServerResponse, status: number, body: string): void {
    const html = `<!doctype html><html><head><meta charset="utf-8"><title>Sign in to Brindlecot</title>
<style>body{font-family:system-ui,sans-serif;background:#faf9f7;color:#333;display:flex;justify-content:center;padding:48px}
main{width:380px}h1{font-size:22px}button{display:block;width:100%;text-align:left;margin:6px 0;padding:10px 12px;border:1px solid #e8e4de;border-radius:8px;background:#fff;cursor:pointer;font-size:14px}
button:hover{background:#e8f4ec}.hint{border-color:#2d7a3b}small{color:#737373}</style></head><body><main>${body}</main></body></html>`;
    res.writeHead(status, {
      'content-type': 'text/html; charset=utf-8',
      'cache-control': 'no-store',
    });
    res.end(html);
  }

  private redirectError(
    res: ServerResponse,
    redirectUri: string,
    state: string | null,
    error: string,
    description: string,
  ) {
    const url = new URL(redirectUri);
    url.searchParams.set('error', error);
    url.searchParams.set('error_description', description);
    if (state !== null) url.searchParams.set('state', state);
    url.searchParams.set('iss', this.o.issuer);
    res.writeHead(302, { location: url.toString() });
    res.end();
  }

  private async authorize(res: ServerResponse, q: URLSearchParams): Promise<void> {
    const clientId = q.get('client_id') ?? '';
    const redirectUri = q.get('redirect_uri') ?? '';
    const client = this.o.clients.find((c) => c.id === clientId);
    // An unknown client or redirect address is never redirected to.
    if (!client || !client.redirectUris.includes(redirectUri)) {
      return this.page(
        res,
        400,
        '<h1>Sign-in request refused</h1><p>Unknown client or redirect address.</p>',
      );
    }
    const state = q.get('state');
    if (q.get('response_type') !== 'code') {
      return this.redirectError(
        res,
        redirectUri,
        state,
        'unsupported_response_type',
        'only the code flow is offered',
      );
    }
    const challenge = q.get('code_challenge') ?? '';
    if (q.get('code_challenge_method') !== 'S256' || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      return this.redirectError(
        res,
        redirectUri,
        state,
        'invalid_request',
        'PKCE with S256 is required',
      );
    }
    const request: PendingRequest = {
      clientId,
      redirectUri,
      state,
      challenge,
      scope: q.get('scope') ?? '',
      expires: Date.now() + 10 * 60_000,
    };
    const auto = this.o.autoSignIn?.();
    if (auto) {
      const user = await this.o.db.query<{ id: string }>(
        'select id from auth.users where lower(email) = lower($1)',
        [auto],
      );
      if (user.rows[0]) return this.issueCode(res, request, user.rows[0].id);
    }
    const id = b64url(randomBytes(18));
    this.requests.set(id, request);
    const hint = (q.get('login_hint') ?? '').toLowerCase();
    const users = await this.o.db.query<{ id: string; email: string; name: string | null }>(
      "select id, email, raw_user_meta_data ->> 'name' as name from auth.users order by email",
    );
    const buttons = users.rows
      .map(
        (
          u,
        ) => `<button name="user" value="${escapeHtml(u.id)}"${u.email.toLowerCase() === hint ? ' class="hint" autofocus' : ''}>
        ${escapeHtml(u.name ?? u.email)}<br><small>${escapeHtml(u.email)}</small></button>`,
      )
      .join('');
    this.page(
      res,
      200,
      `<h1>Sign in to Brindlecot</h1><p><small>Development sign-in: choose a user.</small></p>
      <form method="post" action="${escapeHtml(this.o.issuer)}/oauth/authorize/decide">
      <input type="hidden" name="request" value="${id}">${buttons}
      <button name="deny" value="1"><small>Cancel</small></button></form>`,
    );
  }

  private async decide(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const form = new URLSearchParams((await readBody(req, 64 * 1024)).toString('utf8'));
    const id = form.get('request') ?? '';
    const request = this.requests.get(id);
    this.requests.delete(id);
    if (!request || request.expires < Date.now()) {
      return this.page(
        res,
        400,
        '<h1>This sign-in page has expired</h1><p>Start the sign-in again from the app.</p>',
      );
    }
    if (form.get('deny'))
      return this.redirectError(
        res,
        request.redirectUri,
        request.state,
        'access_denied',
        'the user cancelled',
      );
    const user = await this.o.db.query<{ id: string }>(
      'select id from auth.users where id::text = $1',
      [form.get('user') ?? ''],
    );
    if (!user.rows[0])
      return this.redirectError(
        res,
        request.redirectUri,
        request.state,
        'access_denied',
        'unknown user',
      );
    return this.issueCode(res, request, user.rows[0].id);
  }

  private issueCode(res: ServerResponse, request: PendingRequest, userId: string): void {
    const code = b64url(randomBytes(32));
    this.codes.set(code, {
      clientId: request.clientId,
      redirectUri: request.redirectUri,
      challenge: request.challenge,
      userId,
      scope: request.scope,
      expires: Date.now() + 5 * 60_000,
    });
    const url = new URL(request.redirectUri);
    url.searchParams.set('code', code);
    if (request.state !== null) url.searchParams.set('state', request.state);
    url.searchParams.set('iss', this.o.issuer);
    res.writeHead(302, { location: url.toString(), 'cache-control': 'no-store' });
    res.end();
  }

  private async tokens(userId: string, clientId: string, sessionId: string, scope: string) {
    const user = await this.o.db.query<{ email: string; name: string | null }>(
      "select email, raw_user_meta_data ->> 'name' as name from auth.users where id = $1",
      [userId],
    );
    const { email, name } = user.rows[0] ?? { email: '', name: null };
    const lifetime = this.o.accessTokenSeconds?.() ?? 3600;
    const access = await this.o.keys.sign(
      {
        role: 'authenticated',
        email,
        session_id: sessionId,
        app_metadata: {},
        user_metadata: { name },
      },
      { audience: 'authenticated', subject: userId, expiresInSeconds: lifetime },
    );
    const idToken = await this.o.keys.sign(
      { email, name },
      { audience: clientId, subject: userId, expiresInSeconds: lifetime },
    );
    const refresh = b64url(randomBytes(32));
    await this.o.db.query(
      'insert into auth.refresh_tokens (token_hash, session_id, user_id, client_id) values ($1, $2, $3, $4)',
      [hashToken(refresh), sessionId, userId, clientId],
    );
    return {
      access_token: access,
      token_type: 'bearer',
      expires_in: lifetime,
      refresh_token: refresh,
      id_token: idToken,
      scope: scope || 'email profile',
    };
  }

  private oauthError(res: ServerResponse, status: number, error: string, description: string) {
    res.setHeader('cache-control', 'no-store');
    sendJson(res, status, { error, error_description: description });
  }

  private async token(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const form = new URLSearchParams((await readBody(req, 64 * 1024)).toString('utf8'));
    const clientId = form.get('client_id') ?? '';
    const client = this.o.clients.find((c) => c.id === clientId);
    if (!client) return this.oauthError(res, 401, 'invalid_client', 'unknown client');
    res.setHeader('cache-control', 'no-store');
    const grant = form.get('grant_type');
    if (grant === 'authorization_code') {
      const code = form.get('code') ?? '';
      const pending = this.codes.get(code);
      this.codes.delete(code); // single use, whatever happens next
      if (!pending || pending.expires < Date.now() || pending.clientId !== clientId) {
        return this.oauthError(res, 400, 'invalid_grant', 'the code is unknown, used or expired');
      }
      if (form.get('redirect_uri') !== pending.redirectUri) {
        return this.oauthError(
          res,
          400,
          'invalid_grant',
          'redirect_uri does not match the authorization request',
        );
      }
      const verifier = form.get('code_verifier') ?? '';
      if (
        !/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) ||
        b64url(sha256(verifier)) !== pending.challenge
      ) {
        return this.oauthError(
          res,
          400,
          'invalid_grant',
          'the code verifier does not match the challenge',
        );
      }
      const session = await this.o.db.query<{ id: string }>(
        // The session signs in to the user's first team account: its
        // administrators may revoke it (and its revocation is audited there).
        `insert into public.desktop_device_sessions (user_id, account_id, device_name, platform, app_version)
         values ($1, (select m.account_id from public.accounts_memberships m
                      join public.accounts a on a.id = m.account_id and not a.is_personal_account
                      where m.user_id = $1 order by m.created_at, m.account_id limit 1), $2, $3, $4)
         returning id`,
        [
          pending.userId,
          'Brindlecot Desktop',
          'Linux',
          String(req.headers['x-desktop-version'] ?? ''),
        ],
      );
      return sendJson(
        res,
        200,
        await this.tokens(pending.userId, clientId, session.rows[0]!.id, pending.scope),
      );
    }
    if (grant === 'refresh_token') {
      const presented = hashToken(form.get('refresh_token') ?? '');
      const row = await this.o.db.query<{
        session_id: string;
        user_id: string;
        client_id: string;
        used: boolean;
        revoked: boolean;
        session_revoked: boolean;
      }>(
        `select t.session_id, t.user_id, t.client_id, t.used, t.revoked,
                coalesce(s.revoked_at is not null, true) as session_revoked
         from auth.refresh_tokens t left join public.desktop_device_sessions s on s.id = t.session_id
         where t.token_hash = $1`,
        [presented],
      );
      const t = row.rows[0];
      if (!t || t.client_id !== clientId || t.revoked || t.session_revoked) {
        return this.oauthError(res, 400, 'invalid_grant', 'the refresh token is not valid');
      }
      // Claimed in one statement, so two requests presenting the same token
      // cannot both pass: the second finds it used.
      const claimed = t.used
        ? { rows: [] }
        : await this.o.db.query(
            'update auth.refresh_tokens set used = true where token_hash = $1 and not used returning token_hash',
            [presented],
          );
      if (!claimed.rows.length) {
        // A rotated token presented again: someone else holds a copy. End the session.
        await this.revokeSession(t.session_id, t.user_id);
        return this.oauthError(res, 400, 'invalid_grant', 'the refresh token was already used');
      }
      await this.o.db.query(
        'update public.desktop_device_sessions set last_seen = now() where id = $1',
        [t.session_id],
      );
      const issued = await this.tokens(t.user_id, clientId, t.session_id, '');
      return sendJson(res, 200, { ...issued, id_token: undefined, scope: undefined });
    }
    return this.oauthError(
      res,
      400,
      'unsupported_grant_type',
      `grant type ${grant ?? '(none)'} is not offered`,
    );
  }

  async revokeSession(sessionId: string, userId: string): Promise<void> {
    await revokeDeviceSession(this.o.db, sessionId, userId);
  }

  private async logout(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const m = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '');
    if (!m) return this.oauthError(res, 401, 'invalid_token', 'a bearer token is required');
    try {
      const claims = await this.o.keys.verify(m[1]!, 'authenticated');
      if (typeof claims.session_id === 'string' && typeof claims.sub === 'string') {
        await this.revokeSession(claims.session_id, claims.sub);
      }
    } catch {
      return this.oauthError(res, 401, 'invalid_token', 'the token is not valid');
    }
    res.writeHead(204);
    res.end();
  }
}
