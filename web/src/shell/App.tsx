// The client root with the session's providers: loading, the sign-in
// screen, or the frame for the active account.

import { useRevocationWatcher } from '../session/queries';
import { useAuth } from '../session/AuthContext';
import { useSession } from '../session/SessionContext';
import { SignInScreen } from '../session/SignInScreen';
import { ClientRoot } from './ClientRoot';

export function App() {
  const auth = useAuth();
  const session = useSession();
  useRevocationWatcher(auth, session.isAuthenticated);
  return (
    <ClientRoot
      onSignOut={() => void auth.signOut()}
      signIn={
        <SignInScreen
          signIn={(hint) => auth.signIn(hint)}
          cancel={() => auth.cancelSignIn()}
          problem={session.problem}
        />
      }
    />
  );
}
