// The session's queries through the shared cache: the user's team accounts,
// an account's members, the user's permissions (kept fresh by realtime), the
// signed-in devices and their revocation.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';

import { backend } from '../backend/client';
import { log } from '../bridge/desktop';
import { buildConfig } from '../config';
import type { AuthService } from './auth';
import { teamAccounts, type MembershipRow } from './SessionProvider';
import type { PermissionsState } from './SessionContext';

export interface AccountEntry {
  id: string;
  name: string;
  slug: string;
  role: string;
}

export interface AccountMember {
  userId: string;
  name: string;
  email: string;
  pictureUrl: string | null;
  role: string;
}

export interface DeviceSession {
  sessionId: string;
  deviceName: string;
  platform: string;
  appVersion: string;
  createdAt: string;
  lastSeen: string;
  isCurrentDevice: boolean;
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
    queryKey: ['user-accounts', userId],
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

export function useAccountMembers(slug: string | null) {
  const query = useQuery({
    queryKey: ['account-members', slug],
    queryFn: () => fetchAccountMembers(slug!),
    enabled: !!slug,
  });
  const byId = new Map((query.data ?? []).map((m) => [m.userId, m]));
  return { ...query, members: query.data ?? [], byId };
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
    queryKey: ['desktop-permissions', accountId],
    queryFn: () => fetchPermissions(accountId!),
    enabled: !!accountId,
  });
  useEffect(() => {
    if (!accountId || !userId) return;
    const channel = backend()
      .channel(`desktop-permissions:${accountId}:${userId}`)
      .on(
        'postgres_changes',
        {
          event: '*',
          schema: 'public',
          table: 'accounts_memberships',
          filter: `user_id=eq.${userId}`,
        },
        () => {
          void client.invalidateQueries({ queryKey: ['desktop-permissions', accountId] });
        },
      )
      .subscribe();
    return () => {
      void channel.unsubscribe();
    };
  }, [accountId, userId, client]);
  const permissions = query.data ?? [];
  return {
    permissions,
    isLoading: query.isLoading,
    error: query.error ? query.error.message : null,
    has: (name) => permissions.includes(name),
  };
}

export async function fetchMySessions(): Promise<DeviceSession[]> {
  const { data, error } = await backend().rpc('get_my_desktop_sessions');
  if (error) throw new Error(error.message);
  const text = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  return ((data ?? []) as Record<string, unknown>[]).map((r) => ({
    sessionId: text(r.session_id),
    deviceName: text(r.device_name),
    platform: text(r.platform),
    appVersion: text(r.app_version),
    createdAt: text(r.created_at),
    lastSeen: text(r.last_seen),
    isCurrentDevice: r.is_current_device === true,
  }));
}

export function useMySessions() {
  return useQuery({ queryKey: ['my-desktop-sessions'], queryFn: fetchMySessions });
}

/** Revokes a device session through the web service; signs out when it was this device's. */
export async function revokeDeviceSession(auth: AuthService, sessionId: string): Promise<void> {
  const token = await auth.getAccessToken();
  if (!token) throw new Error('Not authenticated');
  const res = await fetch(
    `${buildConfig.web_service_url}/api/desktop/sessions/${encodeURIComponent(sessionId)}`,
    {
      method: 'DELETE',
      headers: { Authorization: `Bearer ${token}` },
    },
  );
  if (!res.ok) throw new Error(`Session revoke failed: ${res.status}`);
  const body = (await res.json().catch(() => ({}))) as { signed_out?: unknown };
  if (body.signed_out === true) await auth.signOut();
}

/** Signs out when this device's session is revoked elsewhere (the backend then refuses the token). */
export function useRevocationWatcher(auth: AuthService, authenticated: boolean): void {
  useEffect(() => {
    if (!authenticated) return;
    const channel = backend()
      .channel('desktop-session-revocations')
      .on(
        'postgres_changes',
        { event: 'INSERT', schema: 'public', table: 'desktop_session_revocations' },
        () => {
          void checkRevoked(auth);
        },
      )
      .subscribe();
    return () => {
      void backend().removeChannel(channel);
    };
  }, [auth, authenticated]);
}

export async function checkRevoked(auth: AuthService): Promise<boolean> {
  const { error } = await backend().from('desktop_device_sessions').select('id').limit(1);
  if (error && ['PGRST301', '401', 'PGRST302'].includes(String(error.code))) {
    await auth
      .signOut()
      .catch((e: unknown) => console.error('signOut after revocation failed:', e));
    return true;
  }
  return false;
}
