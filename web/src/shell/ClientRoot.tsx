// The client root: loading, signed out (the sign-in screen) or the
// application frame for the active account, with the providers the views
// share wrapped around it.

import type { ReactNode } from 'react';

import { useSession, type PermissionsState } from '../session/SessionContext';
import { AppShell } from './AppShell';

interface Props {
  signIn: ReactNode;
  permissions?: PermissionsState;
  /**
   * Wraps the frame for the active account: from the outside in, the
   * outbox events, presence, notifications and the mention and
   * direct-message notifier.
   */
  accountProviders?(accountId: string, frame: ReactNode): ReactNode;
}

export function ClientRoot({ signIn, permissions, accountProviders }: Props) {
  const session = useSession();
  if (session.isLoading) {
    return (
      <div className="flex h-full items-center justify-center bg-bc-surface text-[13px] text-bc-text-muted">
        Loading…
      </div>
    );
  }
  if (!session.isAuthenticated || !session.accessToken) return <>{signIn}</>;
  const frame = (
    <AppShell
      key={session.user?.id}
      accounts={session.accounts.map((a) => ({ id: a.accountId, name: a.accountName }))}
      userId={session.user?.id ?? null}
      role={session.activeAccountRole}
      permissions={permissions}
      onSwitchAccount={session.setActiveAccount}
    />
  );
  const accountId = session.activeAccountId;
  return <>{accountId && accountProviders ? accountProviders(accountId, frame) : frame}</>;
}
