// Device sessions as every devstack service sees them: a token names its
// session in the claim "session_id", and a revoked session's token is
// refused everywhere (REST, storage, realtime, the web service), as the
// backend's own rules refuse it.

import type { Claims, Queryable } from '../db';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** True when the token's session exists and was revoked. */
export async function sessionRevoked(db: Queryable, claims: Claims): Promise<boolean> {
  const session = claims.session_id;
  if (typeof session !== 'string' || !UUID.test(session)) return false;
  const r = await db.query<{ revoked: boolean }>(
    'select revoked_at is not null as revoked from public.desktop_device_sessions where id = $1',
    [session],
  );
  return r.rows[0]?.revoked === true;
}

/**
 * Ends a device session: its refresh tokens stop working, its revocation is
 * announced (the signed-out device's watcher hears it) and, when the
 * session signed in to an account, audited there. `by` is who revoked it.
 */
export async function revokeDeviceSession(
  db: { transaction<T>(fn: (tx: Queryable) => Promise<T>): Promise<T> },
  sessionId: string,
  by: string,
): Promise<boolean> {
  return db.transaction(async (tx) => {
    const ended = await tx.query<{ user_id: string; account_id: string | null }>(
      `update public.desktop_device_sessions set revoked_at = now()
       where id = $1 and revoked_at is null returning user_id, account_id`,
      [sessionId],
    );
    const session = ended.rows[0];
    if (!session) return false;
    await tx.query('update auth.refresh_tokens set revoked = true where session_id = $1', [
      sessionId,
    ]);
    await tx.query(
      'insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)',
      [sessionId, session.user_id],
    );
    if (session.account_id) {
      await tx.query(
        `insert into public.audit_logs (account_id, user_id, event_type, resource_type, resource_id, description, metadata)
         values ($1, $2, 'device_session.revoked', 'device_session', $3, 'Device session revoked',
                 jsonb_build_object('session_user_id', $4::text))`,
        [session.account_id, by, sessionId, session.user_id],
      );
    }
    return true;
  });
}
