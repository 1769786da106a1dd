// The session's queries through the shared cache: the user's team accounts,
// an account's members, the user's permissions (kept fresh by realtime), the
// signed-in devices and their revocation.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo } from 'react';

import { backend } from '../backend/client';
import { useTableChanges } from '../backend/realtime';
import { log } from '../bridge/desktop';
import { ServiceError, webService } from '../services';
import { deviceSessionFromRow, type AccountMember, type DeviceSession } from '../data/accounts';
import type { AuthService } from './auth';
import { teamAccounts, type MembershipRow } from './SessionProvider';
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
  const { data, error } = await backend()
    .from('accounts_memberships')
    .select('account_id, account_role, accounts(id, name, slug, is_personal_account)')
    .eq('user_id', userId);
  if (error) {
    log('warn', `[use-account] Query error: ${error.message} (code=${error.code})`);
    throw new Error(error.message);
  }
  log('debug', `[use-account] Raw rows returned: ${data?.length ?? 0}`);
  const accounts = teamAccounts((data ?? []) as unknown as MembershipRow[]).map((a) => ({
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

export function useUserAccounts(userId: string | null) {
  return useQuery({
    queryKey: accountKeys.userAccounts(userId),
    queryFn: () => fetchUserAccounts(userId),
  });
}

export async function fetchAccountMembers(slug: string): Promise<AccountMember[]> {
  const { data, error } = await backend().rpc('get_account_members', { account_slug: slug });
  if (error) throw new Error(error.message);
  return (
    (data ?? []) as {
      user_id: string;
      name: string | null;
      email: string;
      picture_url: string | null;
      role: string;
    }[]
  ).map((r) => ({
    userId: r.user_id,
    name: r.name ?? '',
    email: r.email,
    pictureUrl: r.picture_url,
    role: r.role,
  }));
}

/**
 * The members of account `accountId` and a map from user id to member. The
 * account's slug, which the backend function takes, comes from the user's
 * account list.
 */
export function useAccountMembers(accountId: string | null, userId: string | null) {
  const accounts = useUserAccounts(userId);
  const slug = accounts.data?.find((a) => a.id === accountId)?.slug ?? null;
  const query = useQuery({
    queryKey: accountKeys.members(slug),
    queryFn: () => fetchAccountMembers(slug!),
    enabled: !!slug,
  });
  const members = query.data;
  const isLoading = accounts.isLoading || query.isLoading;
  const error = accounts.error?.message ?? query.error?.message ?? null;
  return useMemo(
    () => ({
      members: members ?? [],
      byId: new Map((members ?? []).map((m) => [m.userId, m])),
      isLoading,
      error,
    }),
    [members, isLoading, error],
  );
}

export async function fetchPermissions(accountId: string): Promise<string[]> {
  const { data, error } = await backend().rpc('get_current_user_desktop_permissions', {
    p_account_id: accountId,
  });
  if (error) throw new Error(error.message);
  return Array.isArray(data) ? (data as string[]) : [];
}

/** The user's permissions in `accountId`; a membership change refetches them. */
export function useDesktopPermissions(
  accountId: string | null,
  userId: string | null,
): PermissionsState {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: accountKeys.permissions(accountId),
    queryFn: () => fetchPermissions(accountId!),
    enabled: !!accountId,
  });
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

export async function fetchMySessions(): Promise<DeviceSession[]> {
  const { data, error } = await backend().rpc('get_my_desktop_sessions');
  if (error) throw new Error(error.message);
  return ((data ?? []) as Record<string, unknown>[]).map(deviceSessionFromRow);
}

export function useMySessions() {
  return useQuery({ queryKey: accountKeys.mySessions, queryFn: fetchMySessions });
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
  if (error && ['PGRST301', '401', 'PGRST302', 'PT401'].includes(String(error.code))) {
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
