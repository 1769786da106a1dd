// The one sign-in service of the process, for the components that need to
// sign out or take a token. Provided once at the root.

import { createContext, useContext } from 'react';

import type { AuthService } from './auth';

export const AuthContext = createContext<AuthService | null>(null);

export function useAuth(): AuthService {
  const auth = useContext(AuthContext);
  if (!auth) throw new Error('useAuth needs the AuthContext provider at the root');
  return auth;
}
