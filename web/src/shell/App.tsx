// The client root with the session's providers: loading, the sign-in
// screen, or the frame for the active account.

import type { AuthService } from '../session/auth';
import { useDesktopPermissions, useRevocationWatcher } from '../session/queries';
import { useSession } from '../session/SessionContext';
import { SignInScreen } from '../session/SignInScreen';
import { ClientRoot } from './ClientRoot';

export function App({ auth }: { auth: AuthService }) {
  const session = useSession();
  const permissions = useDesktopPermissions(session.activeAccountId, session.user?.id ?? null);
  useRevocationWatcher(auth, session.isAuthenticated);
  return (
    <ClientRoot
      permissions={permissions}
      signIn={
        <SignInScreen signIn={(hint) => auth.signIn(hint)} cancel={() => auth.cancelSignIn()} />
      }
    />
  );
}
