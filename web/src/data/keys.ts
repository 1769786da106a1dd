// Every query key of the client starts with one root, so "everything" (a
// channel that was away, a sign-out) is one invalidation, and each domain's
// factory (chatKeys, skillKeys, …) builds its keys under it. Reads and
// invalidations name keys only through the factories, never inline.

export const KEY_ROOT = 'brindlecot';

/** A key under the root. */
export function key<const P extends readonly unknown[]>(
  ...parts: P
): readonly [typeof KEY_ROOT, ...P] {
  return [KEY_ROOT, ...parts] as const;
}

/** The whole cache. */
export const allKeys = [KEY_ROOT] as const;

/** The session's reads: accounts, members, permissions, signed-in devices. */
export const accountKeys = {
  userAccounts: (userId: string | null) => key('user-accounts', userId),
  members: (slug: string | null) => key('account-members', slug),
  allMembers: key('account-members'),
  permissions: (accountId: string | null) => key('desktop-permissions', accountId),
  mySessions: key('my-desktop-sessions'),
  accountSessions: (accountId: string | null) => key('account-desktop-sessions', accountId),
};

/** The admin console's reads. */
export const adminKeys = {
  gatewaySummary: (accountId: string | null) => key('gateway-config-summary', accountId),
  scim: (accountId: string | null) => key('scim-config', accountId),
  onboarding: (accountId: string | null) => key('onboarding-progress', accountId),
  invitations: (accountId: string | null) => key('invitation-status', accountId),
  encryption: (accountId: string) => key('admin-encryption', accountId),
  providers: (accountId: string) => key('admin-provider-status', accountId),
  monitoring: (accountId: string) => key('admin-monitoring', accountId),
  audit: (accountId: string, filters: unknown) => key('admin-audit-log', accountId, filters),
  auditEventTypes: (accountId: string) => key('admin-audit-event-types', accountId),
  members: (accountId: string) => key('admin-members', accountId),
  updates: (accountId: string) => key('admin-updates', accountId),
};

/** The outbox's rows as the queue viewer lists them. */
export const outboxKeys = {
  list: key('bda-outbox-list'),
};
