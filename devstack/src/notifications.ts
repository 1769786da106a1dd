// Notifications as the backend's own services store them (gateway alerts,
// compliance events, releases): for the control endpoint and the tests.

import type { NewNotification } from './control';
import type { Database } from './db';

export async function addNotification(db: Database, n: NewNotification): Promise<string> {
  const account = await db.query<{ id: string }>('select id from public.accounts where slug = $1', [
    n.account,
  ]);
  if (!account.rows[0]) throw new Error(`no account with slug ${n.account}`);
  let userId: string | null = null;
  if (n.user) {
    const user = await db.query<{ id: string }>(
      'select id from auth.users where lower(email) = lower($1)',
      [n.user],
    );
    if (!user.rows[0]) throw new Error(`no user ${n.user}`);
    userId = user.rows[0].id;
  }
  const inserted = await db.query<{ id: string }>(
    `insert into public.notifications (account_id, user_id, type, body, link, expires_at)
     values ($1, $2, $3, $4, $5, now() + make_interval(mins => $6))
     returning id`,
    [
      account.rows[0].id,
      userId,
      n.type ?? 'info',
      n.body,
      n.link ?? null,
      Math.round(n.expiresInMinutes ?? 24 * 60),
    ],
  );
  return inserted.rows[0]!.id;
}
