// The session's queries through the shared cache: the user's team accounts,
// an account's members, the user's permissions (kept fresh by realtime), the
// signed-in devices and their revocation.

import {
  queryOptions,
  useMutation,
  useQueries,
  useQuery,
  useQueryClient,
} from '@tanstack/react-query';
import { useMemo } from 'react';

import { backend, refusesSession } from '../backend/client';
import { useTableChanges } from '../backend/realtime';
import { log } from '../bridge/desktop';
import { ServiceError, webService } from '../services';
import {
  accountMembersQuery,
  fetchMemberships,
  mySessionsQuery,
  permissionsQuery,
  teamAccounts,
  type AccountMember,
  type DeviceSession,
} from '../data/accounts';
import type { AuthService } from './auth';
import type { PermissionsState } from './SessionContext';
import { accountKeys } from '../data/keys';

export type { AccountMember, DeviceSession };

export interface AccountEntry {
  id: string;
  name: string;
  slug: string;
  role: string;
}

export async function fetchUserAccounts(userId: string | null): Promise<AccountEntry[]> {
  if (!userId) {
    log('warn', '[use-account] No user from token — returning empty');
    return [];
  }
  log('debug', `[use-account] Fetching accounts for user=${userId}`);
  const rows = await fetchMemberships(userId).catch((e: unknown) => {
    log('warn', `[use-account] Query error: ${e instanceof Error ? e.message : String(e)}`);
    throw e;
  });
  log('debug', `[use-account] Raw rows returned: ${rows.length}`);
  const accounts = teamAccounts(rows).map((a) => ({
    id: a.accountId,
    name: a.accountName,
    slug: a.accountSlug,
    role: a.role,
  }));
  log(
    'info',
    `[use-account] Team accounts found: ${accounts.length}${accounts.length ? ` (first=${accounts[0]!.slug})` : ''}`,
  );
  return accounts;
}

export function userAccountsQuery(userId: string | null) {
  return queryOptions({
    queryKey: accountKeys.userAccounts(userId),
    queryFn: () => fetchUserAccounts(userId),
  });
}

export const useUserAccounts = (userId: string | null) => useQuery(userAccountsQuery(userId));

/**
 * The members of account `accountId` and a map from user id to member. The
 * account's slug, which the backend function takes, comes from the user's
 * account list.
 */
export function useAccountMembers(accountId: string | null, userId: string | null) {
  const accounts = useUserAccounts(userId);
  const slug = accounts.data?.find((a) => a.id === accountId)?.slug ?? null;
  const query = useQuery(accountMembersQuery(slug));
  const members = query.data;
  const isLoading = accounts.isLoading || query.isLoading;
  const error = accounts.error?.message ?? query.error?.message ?? null;
  // The members of the user's other accounts: direct messages reach people
  // across accounts, and they are named, not shown by id.
  const others = useQueries({
    queries: (accounts.data ?? [])
      .filter((a) => a.id !== accountId)
      .map((a) => accountMembersQuery(a.slug)),
    combine: (results) => results.map((r) => r.data),
  });
  return useMemo(() => {
    const byId = new Map((members ?? []).map((m) => [m.userId, m]));
    const people = new Map<string, AccountMember>();
    for (const list of others) for (const m of list ?? []) people.set(m.userId, m);
    for (const [id, m] of byId) people.set(id, m);
    return { members: members ?? [], byId, people, isLoading, error };
  }, [members, others, isLoading, error]);
}

/** The user's permissions in `accountId`; a membership change refetches them. */
export function useDesktopPermissions(
  accountId: string | null,
  userId: string | null,
): PermissionsState {
  const client = useQueryClient();
  const query = useQuery(permissionsQuery(accountId));
  useTableChanges(
    accountId && userId ? `desktop-permissions:${accountId}:${userId}` : null,
    { event: '*', table: 'accounts_memberships', filter: `user_id=eq.${userId}` },
    () => void client.invalidateQueries({ queryKey: accountKeys.permissions(accountId) }),
  );
  const { data, isLoading, error } = query;
  return useMemo(() => {
    const permissions = data ?? [];
    return {
      permissions,
      isLoading,
      error: error ? error.message : null,
      has: (name: string) => permissions.includes(name),
    };
  }, [data, isLoading, error]);
}

export function useMySessions() {
  return useQuery(mySessionsQuery());
}

/** Revokes a device session through the web service; signs out when it was this device's. */
export async function revokeDeviceSession(auth: AuthService, sessionId: string): Promise<void> {
  const body = await webService
    .request<{ signed_out?: unknown } | null>({
      method: 'DELETE',
      path: `/api/desktop/sessions/${encodeURIComponent(sessionId)}`,
      errors: { status: (status) => `Session revoke failed: ${status}` },
    })
    .catch((e: unknown) => {
      // An answer that is not JSON still revoked the session.
      if (e instanceof ServiceError && e.kind === 'parse') return null;
      throw e;
    });
  if (body?.signed_out === true) await auth.signOut();
}

/**
 * Revoking a signed-in device; the user's list (and the account's, in the
 * console) are read again after.
 */
export function useRevokeDeviceSession(auth: AuthService, accountId?: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (sessionId: string) => revokeDeviceSession(auth, sessionId),
    onSuccess: async () => {
      await client.invalidateQueries({ queryKey: accountKeys.mySessions });
      if (accountId)
        await client.invalidateQueries({ queryKey: accountKeys.accountSessions(accountId) });
    },
  });
}

/** Signs out when this device's session is revoked elsewhere (the backend then refuses the token). */
export function useRevocationWatcher(auth: AuthService, authenticated: boolean): void {
  useTableChanges(
    authenticated ? 'desktop-session-revocations' : null,
    { event: 'INSERT', table: 'desktop_session_revocations' },
    () => void checkRevoked(auth),
  );
}

export async function checkRevoked(
  auth: Pick<AuthService, 'signOut' | 'heldAccessToken'>,
): Promise<boolean> {
  const token = auth.heldAccessToken();
  if (!token) return false;
  const { error } = await backend().from('desktop_device_sessions').select('id').limit(1);
  // PT401: the backend's own rules refuse a revoked session's token.
  if (error && refusesSession(error)) {
    // Only the session that was refused ends: a sign-in that happened
    // meanwhile (the user signed out and straight in again) holds another
    // token, and signing out now would end that new session.
    if (auth.heldAccessToken() !== token) return false;
    await auth
      .signOut()
      .catch((e: unknown) => console.error('signOut after revocation failed:', e));
    return true;
  }
  return false;
}
