// What a view of the signed-in frame needs of the session, in one hook:
// the user, the active account with the user's role and permissions there,
// the account's members by id, and the access token for calls that carry
// it. The provider sits around the frame for the active account.

import { createContext, useContext, useEffect, useMemo, type ReactNode } from 'react';

import { log } from '../bridge/desktop';
import { useTableChanges } from '../backend/realtime';
import { forgetKeys, identity, provisionThisDevice, shareHeldChatKeys } from '../crypto';
import { KeychainUnavailableError } from '../crypto/sources';
import { useKeyStatus } from '../state/keyStatus';
import { errorText } from '../lib/errors';

import type { AuthService } from './auth';
import { useAuth } from './AuthContext';
import { useAccountMembers, useDesktopPermissions, type AccountMember } from './queries';
import {
  useSession,
  type PermissionsState,
  type SessionUser,
  type TeamAccount,
} from './SessionContext';

function shareKeys(accountId: string, userId?: string): Promise<void> {
  return shareHeldChatKeys(accountId, userId)
    .then((n) => {
      if (n)
        log('info', `[e2ee] Shared ${n} chat key cop${n === 1 ? 'y' : 'ies'} with new devices`);
    })
    .catch((e: unknown) => log('warn', `[e2ee] Sharing chat keys failed: ${errorText(e)}`));
}

export const ADMIN_ROLES = ['owner', 'manager'];
export const ADMIN_PANEL_PERMISSION = 'desktop.admin.panel';

export interface SessionAccess {
  user: SessionUser;
  accountId: string;
  /** The active team account (name, slug, role). */
  account: TeamAccount;
  /** The user's role in the active account ("owner", "manager", "member", …). */
  role: string | null;
  accounts: TeamAccount[];
  switchAccount(accountId: string): void;
  permissions: PermissionsState;
  /** An owner or manager, or a holder of "desktop.admin.panel". */
  canAdminister: boolean;
  members: AccountMember[];
  memberById: ReadonlyMap<string, AccountMember>;
  /** Everyone the user shares an account with (the active account's members first), for naming. */
  people: ReadonlyMap<string, AccountMember>;
  membersLoading: boolean;
  membersError: string | null;
  /** The member's name, else e-mail address, else the id itself. */
  displayName(userId: string | null | undefined): string;
  /** A current access token (refreshed when near expiry), or null. */
  getAccessToken(): Promise<string | null>;
  signOut(): Promise<void>;
}

const AccessContext = createContext<SessionAccess | null>(null);

/** The session as the views of the signed-in frame see it. */
export function useSessionAccess(): SessionAccess {
  const access = useContext(AccessContext);
  if (!access) throw new Error('useSessionAccess is only available inside the signed-in frame');
  return access;
}

export function buildAccess(
  auth: Pick<AuthService, 'getAccessToken' | 'signOut'>,
  session: ReturnType<typeof useSession>,
  account: TeamAccount,
  permissions: PermissionsState,
  members: ReturnType<typeof useAccountMembers>,
): SessionAccess {
  const role = session.activeAccountRole;
  return {
    user: session.user!,
    accountId: account.accountId,
    account,
    role,
    accounts: session.accounts,
    switchAccount: session.setActiveAccount,
    permissions,
    canAdminister: ADMIN_ROLES.includes(role ?? '') || permissions.has(ADMIN_PANEL_PERMISSION),
    members: members.members,
    memberById: members.byId,
    people: members.people,
    membersLoading: members.isLoading,
    membersError: members.error,
    displayName: (userId) => {
      if (!userId) return '';
      const m = members.people.get(userId);
      return m?.name || m?.email || userId;
    },
    getAccessToken: () => auth.getAccessToken(),
    signOut: () => auth.signOut(),
  };
}

/**
 * Provides `useSessionAccess` for `accountId`. Renders nothing until the
 * session has a user and the account is one of the user's.
 */
export function SessionAccessProvider({
  accountId,
  children,
}: {
  accountId: string;
  children: ReactNode;
}) {
  const auth = useAuth();
  const session = useSession();
  const userId = session.user?.id ?? null;
  const permissions = useDesktopPermissions(accountId, userId);
  const members = useAccountMembers(accountId, userId);
  const account = session.accounts.find((a) => a.accountId === accountId) ?? null;

  // This device's encryption key is registered for the account in the
  // background; a failure only means encrypted content is not available yet.
  // A keychain that cannot be read is shown with a retry (`attempt`).
  const attempt = useKeyStatus((s) => s.attempt);
  useEffect(() => {
    if (!userId) return;
    provisionThisDevice(accountId, userId)
      .then((r) => {
        useKeyStatus.getState().report(null);
        log('info', `[e2ee] Device ${r.registration} for account ${accountId}`);
        return shareKeys(accountId, userId);
      })
      .catch((e: unknown) => {
        if (e instanceof KeychainUnavailableError) {
          forgetKeys();
          useKeyStatus.getState().report(e.message);
        }
        log('warn', `[e2ee] Device provisioning failed: ${errorText(e)}`);
      });
  }, [accountId, userId, attempt]);
  // A member's new device gets copies of the chat keys this device holds
  // once it is signed (its signature comes after its registration).
  useTableChanges(
    userId ? `device-keys:${accountId}` : null,
    { event: '*', table: 'desktop_user_device_keys', filter: `account_id=eq.${accountId}` },
    () => void shareKeys(accountId),
  );
  // A chat key copy that arrives makes the placeholders of its chat readable.
  useTableChanges(
    userId ? `chat-key-copies:${accountId}` : null,
    { event: 'INSERT', table: 'desktop_chat_group_keys' },
    () => useKeyStatus.getState().keyArrived(),
  );
  useTableChanges(
    userId ? `chat-key-versions:${accountId}` : null,
    { event: 'INSERT', table: 'desktop_chat_key_versions' },
    () => useKeyStatus.getState().keyArrived(),
  );
  // A published or replaced identity key is read again (and its change shown).
  useTableChanges(
    userId ? `identity-keys:${accountId}` : null,
    { event: '*', table: 'desktop_identity_keys' },
    () => identity.refresh(),
  );
  const value = useMemo(
    () =>
      account && session.user ? buildAccess(auth, session, account, permissions, members) : null,
    [auth, session, account, permissions, members],
  );
  if (!value) return null;
  return <AccessContext.Provider value={value}>{children}</AccessContext.Provider>;
}

/** For tests and previews: provides a ready-made access value. */
export function SessionAccessContext({
  value,
  children,
}: {
  value: SessionAccess;
  children: ReactNode;
}) {
  return <AccessContext.Provider value={value}>{children}</AccessContext.Provider>;
}
