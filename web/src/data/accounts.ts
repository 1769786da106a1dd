// The user's accounts, an account's members, the user's permissions and
// the signed-in devices, as the backend sends them: shared by the session,
// the views and the app-wide pieces.

import { queryOptions } from '@tanstack/react-query';
import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { accountKeys } from './keys';
import { flag, nullableText, parseRows, text } from '../backend/rows';

export interface TeamAccount {
  accountId: string;
  accountName: string;
  accountSlug: string;
  role: string;
  isPersonalAccount: boolean;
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
  /** Whose session (the account's list says; one's own list does not). */
  userId: string | null;
  userName: string | null;
}

const MembershipRowSchema = v.object({
  account_id: v.string(),
  account_role: v.string(),
  accounts: v.nullable(
    v.object({
      id: v.string(),
      name: nullableText,
      slug: v.string(),
      is_personal_account: v.boolean(),
    }),
  ),
});
export type MembershipRow = v.InferOutput<typeof MembershipRowSchema>;

/** Every membership of the user, personal accounts included, in the backend's order. */
export async function fetchMemberships(userId: string): Promise<MembershipRow[]> {
  const { data, error } = await backend()
    .from('accounts_memberships')
    .select('account_id, account_role, accounts(id, name, slug, is_personal_account)')
    .eq('user_id', userId);
  throwIfError(error);
  return parseRows(MembershipRowSchema, data, 'an account membership');
}

/** The team accounts among the membership rows, in the backend's order. */
export function teamAccounts(rows: readonly MembershipRow[]): TeamAccount[] {
  return rows.flatMap((r) =>
    r.accounts && !r.accounts.is_personal_account
      ? [
          {
            accountId: r.accounts.id,
            accountName: r.accounts.name || r.accounts.slug,
            accountSlug: r.accounts.slug,
            role: r.account_role,
            isPersonalAccount: false,
          },
        ]
      : [],
  );
}

// A member may have no name or no address (an invited account, a directory
// entry): either reads as empty, never as a broken list.
const MemberRowSchema = v.object({
  user_id: v.string(),
  name: text,
  email: text,
  picture_url: v.nullish(v.string(), null),
  role: v.string(),
});

export async function fetchAccountMembers(slug: string): Promise<AccountMember[]> {
  const { data, error } = await backend().rpc('get_account_members', { account_slug: slug });
  throwIfError(error);
  return parseRows(MemberRowSchema, data, 'an account member').map((r) => ({
    userId: r.user_id,
    name: r.name,
    email: r.email,
    pictureUrl: r.picture_url,
    role: r.role,
  }));
}

/** The members of the account with this slug (the backend function takes the slug). */
export function accountMembersQuery(slug: string | null) {
  return queryOptions({
    queryKey: accountKeys.members(slug),
    queryFn: () => fetchAccountMembers(slug!),
    enabled: !!slug,
  });
}

export async function fetchPermissions(accountId: string): Promise<string[]> {
  const { data, error } = await backend().rpc('get_current_user_desktop_permissions', {
    p_account_id: accountId,
  });
  throwIfError(error);
  return parseRows(v.string(), data, 'a permission');
}

/** The user's desktop permissions in the account. */
export function permissionsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: accountKeys.permissions(accountId),
    queryFn: () => fetchPermissions(accountId!),
    enabled: !!accountId,
  });
}

const DeviceSessionRowSchema = v.pipe(
  v.object({
    session_id: text,
    device_name: text,
    platform: text,
    app_version: text,
    created_at: text,
    last_seen: text,
    is_current_device: flag,
    user_id: v.nullish(v.string(), null),
    user_name: v.nullish(v.string(), null),
  }),
  v.transform((r): DeviceSession => ({
    sessionId: r.session_id,
    deviceName: r.device_name,
    platform: r.platform,
    appVersion: r.app_version,
    createdAt: r.created_at,
    lastSeen: r.last_seen,
    isCurrentDevice: r.is_current_device,
    userId: r.user_id,
    userName: r.user_name,
  })),
);

/** Device sessions as the backend function and the web service send them. */
export function deviceSessions(rows: unknown): DeviceSession[] {
  return parseRows(DeviceSessionRowSchema, rows, 'a device session');
}

export async function fetchMySessions(): Promise<DeviceSession[]> {
  const { data, error } = await backend().rpc('get_my_desktop_sessions');
  throwIfError(error);
  return deviceSessions(data);
}

/** The user's own signed-in devices. */
export function mySessionsQuery() {
  return queryOptions({ queryKey: accountKeys.mySessions, queryFn: fetchMySessions });
}
