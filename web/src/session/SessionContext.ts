// What every view knows of the session. The session provider that loads it
// from the sign-in service fills this context; until one is mounted the
// client counts as signed out.

import { createContext, useContext } from 'react';

import type { TeamAccount } from '../data/accounts';

export type { TeamAccount };

export interface SessionUser {
  id: string;
  email?: string;
  name?: string;
  /** The access token's `role` claim ("authenticated" for most users). */
  tokenRole?: string;
}

export interface SessionState {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: SessionUser | null;
  accessToken: string | null;
  accounts: TeamAccount[];
  activeAccountId: string | null;
  activeAccountRole: string | null;
  /**
   * Why a signed-in user is kept out of the frame (no team account, the
   * account list could not be read); shown on the sign-in screen.
   */
  problem: string | null;
  /** A session load that failed while the tokens are kept; the root offers a retry. */
  loadError: string | null;
  setActiveAccount(accountId: string): void;
  /** Loads the session again (after a failure). */
  reload(): void;
}

export const signedOutSession: SessionState = {
  isLoading: false,
  isAuthenticated: false,
  user: null,
  accessToken: null,
  accounts: [],
  activeAccountId: null,
  activeAccountRole: null,
  problem: null,
  loadError: null,
  setActiveAccount: () => undefined,
  reload: () => undefined,
};

export const SessionContext = createContext<SessionState>(signedOutSession);

export function useSession(): SessionState {
  return useContext(SessionContext);
}

/** The user's permissions in the active account, as the admin gate reads them. */
export interface PermissionsState {
  permissions: string[];
  isLoading: boolean;
  error: string | null;
  has(name: string): boolean;
}
