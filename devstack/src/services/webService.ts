// The organisation's web service: health, member invitations (single and
// from CSV, with a preview), the gateway configuration summary and device
// sessions. Every call but health needs a backend token; what it may do is
// decided by the caller's role in the account, read from the backend's
// database.

import type { IncomingMessage, ServerResponse } from 'node:http';

import { parse } from 'csv-parse/sync';

import { asClaims, type Claims, type Database } from '../db';
import type { SigningKeys } from '../backend/keys';
import { readBody } from '../backend/rest';
import { revokeDeviceSession, sessionRevoked } from '../backend/sessions';
import { listen, sendJson, withAppCors, type Running } from '../server';

export interface WebServiceOptions {
  db: Database;
  keys: SigningKeys;
  port: number;
  gatewayUrl: string;
}

const ROLES = ['owner', 'manager', 'member', 'viewer'];
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

interface CsvRow {
  email: string;
  displayName: string;
  role: string;
  status: string;
  reason: string | null;
}

/** Bulk invitation files that cannot be read as CSV. */
export class CsvError extends Error {}

// "email, display_name, role" with a header line (any order, any case);
// quoted fields may hold commas, quotes and line breaks.
export function parseInviteCsv(text: string): CsvRow[] {
  let records: Record<string, string | undefined>[];
  try {
    records = parse(text, {
      bom: true,
      columns: (header: string[]) => header.map((h) => h.trim().toLowerCase()),
      skip_empty_lines: true,
      trim: true,
      relax_column_count: true,
    });
  } catch (e) {
    throw new CsvError(`The file is not valid CSV: ${(e as Error).message}`);
  }
  const seen = new Set<string>();
  return records.map((c) => {
    const email = (c.email ?? '').toLowerCase();
    const role = (c.role ?? '').toLowerCase() || 'member';
    const row: CsvRow = {
      email,
      displayName: c.display_name ?? '',
      role,
      status: 'valid',
      reason: null,
    };
    if (!EMAIL.test(email))
      Object.assign(row, { status: 'invalid', reason: 'Invalid e-mail address' });
    else if (!ROLES.includes(role) || role === 'owner')
      Object.assign(row, { status: 'invalid', reason: `Role ${role} cannot be invited` });
    else if (seen.has(email)) Object.assign(row, { status: 'duplicate', reason: 'Listed twice' });
    seen.add(email);
    return row;
  });
}

export async function startWebService(o: WebServiceOptions): Promise<Running> {
  async function claimsOf(req: IncomingMessage): Promise<Claims | null> {
    const token = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
    if (!token) return null;
    try {
      const claims = (await o.keys.verify(token, 'authenticated')) as Claims;
      return (await sessionRevoked(o.db, claims)) ? null : claims;
    } catch {
      return null;
    }
  }

  // The backend's own rule for who administers an account (owners,
  // managers and holders of "desktop.admin.panel"), asked as the caller.
  const administers = (claims: Claims, accountId: string) =>
    asClaims(o.db, claims, (tx) =>
      tx.query<{ admin: boolean }>('select public.is_account_admin($1) as admin', [accountId]),
    ).then((r) => r.rows[0]?.admin === true);

  async function invite(
    claims: Claims,
    accountId: string,
    email: string,
    role: string,
  ): Promise<'issued' | 'skipped'> {
    const existing = await o.db.query(
      `select 1 from public.desktop_invitations where account_id::text = $1 and lower(email) = lower($2) and status = 'pending'
       union all select 1 from public.accounts_memberships m join auth.users u on u.id = m.user_id
       where m.account_id::text = $1 and lower(u.email) = lower($2)
       union all select 1 from public.desktop_suspended_memberships m join auth.users u on u.id = m.user_id
       where m.account_id::text = $1 and lower(u.email) = lower($2)`,
      [accountId, email],
    );
    if (existing.rows.length) return 'skipped';
    await o.db.query(
      'insert into public.desktop_invitations (account_id, email, role, invited_by) values ($1, $2, $3, $4)',
      [accountId, email.toLowerCase(), role, claims.sub],
    );
    await o.db.query(
      `insert into public.audit_logs (account_id, user_id, event_type, resource_type, description)
       values ($1, $2, 'member.invited', 'invitation', $3)`,
      [accountId, claims.sub, `Invited ${email} as ${role}`],
    );
    return 'issued';
  }

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const path = url.pathname;
    if (path === '/api/health')
      return sendJson(res, 200, { status: 'ok', service: 'brindlecot-web', version: '1.9.7' });
    const claims = await claimsOf(req);
    if (!claims) return sendJson(res, 401, { error: 'Not authenticated' });

    if (path === '/api/desktop/members/invite' && req.method === 'POST') {
      let body: { account_id?: unknown; email?: unknown; role?: unknown };
      try {
        body = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8')) as typeof body;
      } catch {
        return sendJson(res, 400, { error: 'The request is not JSON' });
      }
      const accountId = String(body.account_id ?? '');
      const email = String(body.email ?? '').trim();
      const role = String(body.role ?? 'member');
      if (!UUID.test(accountId)) return sendJson(res, 400, { error: 'Unknown account' });
      if (!(await administers(claims, accountId)))
        return sendJson(res, 403, { error: 'Only owners and managers can invite members' });
      if (!EMAIL.test(email)) return sendJson(res, 400, { error: 'Invalid e-mail address' });
      if (!ROLES.includes(role) || role === 'owner')
        return sendJson(res, 400, { error: `Role ${role} cannot be invited` });
      const outcome = await invite(claims, accountId, email, role);
      if (outcome === 'skipped')
        return sendJson(res, 409, { error: `${email} is already a member or invited` });
      return sendJson(res, 200, { status: 'invited', email: email.toLowerCase(), role });
    }

    if (path === '/api/desktop/members/bulk-invite' && req.method === 'POST') {
      const slug = url.searchParams.get('account_slug') ?? '';
      const account = await o.db.query<{ id: string }>(
        'select id from public.accounts where slug = $1',
        [slug],
      );
      const accountId = account.rows[0]?.id;
      if (!accountId) return sendJson(res, 404, { error: 'Unknown account' });
      if (!(await administers(claims, accountId)))
        return sendJson(res, 403, { error: 'Only owners and managers can invite members' });
      const raw = await readBody(req, 1024 * 1024 + 64 * 1024);
      const form = await new Response(new Uint8Array(raw), {
        headers: { 'content-type': String(req.headers['content-type'] ?? '') },
      })
        .formData()
        .catch(() => null);
      const file = form?.get('file');
      if (!file || typeof file === 'string')
        return sendJson(res, 400, { error: 'A CSV file is required in the field "file"' });
      if (file.size > 1024 * 1024)
        return sendJson(res, 413, { error: 'CSV file exceeds 1 MB limit' });
      let rows: CsvRow[];
      try {
        rows = parseInviteCsv(await file.text());
      } catch (e) {
        if (e instanceof CsvError) return sendJson(res, 400, { error: e.message });
        throw e;
      }
      if (url.searchParams.get('preview') === 'true') return sendJson(res, 200, rows);
      const counts = { issued: 0, skipped: 0, failed: 0 };
      for (const row of rows) {
        if (row.status !== 'valid') {
          counts.skipped++;
          continue;
        }
        try {
          counts[await invite(claims, accountId, row.email, row.role)]++;
        } catch {
          counts.failed++;
        }
      }
      return sendJson(res, 200, counts);
    }

    if (path === '/api/gateway/config' && req.method === 'GET') {
      const accountId = String(req.headers['x-account-id'] ?? '');
      if (!UUID.test(accountId) || !(await administers(claims, accountId)))
        return sendJson(res, 403, { error: 'Forbidden' });
      const counts = await o.db.query<{ rules: number; providers: number }>(
        `select (select count(*)::int from public.inspection_rules where account_id::text = $1 and enabled) as rules,
                (select count(*)::int from public.account_providers where account_id::text = $1 and enabled) as providers`,
        [accountId],
      );
      return sendJson(res, 200, {
        proxy_url: o.gatewayUrl,
        api_key_prefix: 'bc_dev_',
        active_rules_count: counts.rows[0]?.rules ?? 0,
        provider_count: counts.rows[0]?.providers ?? 0,
      });
    }

    if (path === '/api/desktop/sessions' && req.method === 'GET') {
      const accountId = String(req.headers['x-account-id'] ?? '');
      if (!UUID.test(accountId) || !(await administers(claims, accountId)))
        return sendJson(res, 403, { error: 'Forbidden' });
      const sessions = await o.db.query(
        `select s.id as session_id, coalesce(u.raw_user_meta_data ->> 'name', u.email) as user_name, s.user_id,
                s.device_name, s.platform, s.app_version, s.created_at, s.last_seen,
                s.id::text = $2 as is_current_device
         from public.desktop_device_sessions s
         join public.accounts_memberships m on m.user_id = s.user_id and m.account_id::text = $1
         join auth.users u on u.id = s.user_id
         where s.revoked_at is null order by s.last_seen desc`,
        [accountId, String(claims.session_id ?? '')],
      );
      return sendJson(res, 200, { sessions: sessions.rows });
    }

    const revoke = /^\/api\/desktop\/sessions\/([0-9a-f-]{36})$/i.exec(path);
    if (revoke && req.method === 'DELETE') {
      const sessionId = revoke[1]!;
      const target = await o.db.query<{ user_id: string; account_id: string | null }>(
        'select user_id, account_id from public.desktop_device_sessions where id::text = $1 and revoked_at is null',
        [sessionId],
      );
      const session = target.rows[0];
      if (!session) return sendJson(res, 404, { error: 'No such session' });
      const own = session.user_id === claims.sub;
      // Others' sessions: an administrator of the account the session
      // signed in to.
      if (!own && !(session.account_id && (await administers(claims, session.account_id))))
        return sendJson(res, 403, { error: 'Forbidden' });
      await revokeDeviceSession(o.db, sessionId, String(claims.sub));
      return sendJson(res, 200, {
        revoked: true,
        signed_out: own && claims.session_id === sessionId,
      });
    }

    sendJson(res, 404, { error: 'Not found' });
  }

  // The app's page calls the web service across origins.
  return listen(o.port, withAppCors(handle, 'GET, POST, DELETE, OPTIONS'), 'web-service');
}
