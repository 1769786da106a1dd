// The client root: loading, signed out (the sign-in screen) or the
// application frame for the active account, with the session access and
// the per-account providers the views share wrapped around it.

import type { ReactNode } from 'react';

import { MessagingProviders } from '../live/MessagingProviders';
import { NotificationsProvider } from '../live/NotificationsProvider';
import { OutboxEventsProvider } from '../outbox/OutboxEventsProvider';
import { SessionAccessProvider } from '../session/access';
import { useSession } from '../session/SessionContext';
import { Button } from '../ui/Button';
import { ErrorBox, Loading } from '../ui/States';
import { Frame } from './Frame';
import { renderPalette, renderView } from './views';
import { t } from '../ui/i18n';

interface Props {
  signIn: ReactNode;
  /**
   * Wraps the frame for the active account: from the outside in, the
   * outbox events, presence, notifications and the mention and
   * direct-message notifier.
   */
  accountProviders?(accountId: string, frame: ReactNode): ReactNode;
  /** Signs out from the load-failure screen. */
  onSignOut?(): void;
}

/**
 * What the views of an account share, from the outside in: the outbox
 * events, presence and the messaging watchers, then the notifications and
 * the notifier.
 */
export function defaultAccountProviders(_accountId: string, frame: ReactNode): ReactNode {
  return (
    <OutboxEventsProvider>
      <MessagingProviders>
        <NotificationsProvider>{frame}</NotificationsProvider>
      </MessagingProviders>
    </OutboxEventsProvider>
  );
}

export function ClientRoot({ signIn, accountProviders, onSignOut }: Props) {
  const session = useSession();
  if (session.isLoading) {
    return (
      <div className="h-full bg-bc-surface">
        <Loading centred />
      </div>
    );
  }
  if (session.loadError) {
    return (
      <div className="flex h-full items-center justify-center bg-bc-surface p-6">
        <div className="flex w-[28rem] flex-col gap-3">
          <h1 className="text-lg font-semibold text-bc-text">{t('shell.couldNotLoadYour')}</h1>
          <ErrorBox message={session.loadError} onRetry={session.reload} />
          {onSignOut && (
            <Button variant="outline" className="self-start" onClick={onSignOut}>
              {t('auth.signOut')}
            </Button>
          )}
        </div>
      </div>
    );
  }
  if (!session.isAuthenticated || !session.accessToken || !session.activeAccountId) {
    return <>{signIn}</>;
  }
  const accountId = session.activeAccountId;
  const frame = (
    <Frame key={session.user?.id} renderView={renderView} renderPalette={renderPalette} />
  );
  return (
    <SessionAccessProvider accountId={accountId}>
      {(accountProviders ?? defaultAccountProviders)(accountId, frame)}
    </SessionAccessProvider>
  );
}
