// The session every view reads: who is signed in, their team accounts, the
// active one and the role there. Loaded from the sign-in service's token
// and the backend's memberships, and kept current by the service's events.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { BackendError, refusesSession } from '../backend/client';
import { fetchMemberships, teamAccounts, type MembershipRow } from '../data/accounts';
import { closeLocalCopy, openLocalCopy } from '../data/localCopy';
import { log } from '../bridge/desktop';
import { e2ee, forgetKeys } from '../crypto';
import { errorText } from '../lib/errors';
import { useUiStore } from '../state/uiStore';
import type { AuthService } from './auth';
import { clearOutboxContext, pushOutboxContext } from './outboxContext';
import { SessionContext, signedOutSession, type SessionState } from './SessionContext';

type Data = Omit<SessionState, 'setActiveAccount' | 'reload'>;

export const NO_TEAM_ACCOUNT =
  'This user is not a member of any team account. Ask your administrator for an invitation.';
export const SESSION_ENDED = 'Your session has ended. Sign in again.';
export const OFFLINE_REFRESH =
  'Your session could not be renewed because the sign-in service cannot be reached. Anything you send stays queued.';
const initial: Data = { ...signedOutSession, isLoading: true };

export function SessionProvider({ auth, children }: { auth: AuthService; children: ReactNode }) {
  const [data, setData] = useState<Data>(initial);
  const current = useRef(data);
  useEffect(() => {
    current.current = data;
  });

  const notAuthenticated = useCallback(
    (problem: string | null = null) =>
      setData((d) => ({
        ...d,
        isLoading: false,
        isAuthenticated: false,
        problem,
        loadError: null,
      })),
    [],
  );
  // A failure while the tokens are still held keeps the user signed in and
  // offers a retry; without tokens the sign-in screen shows.
  const failed = useCallback(
    (message: string) =>
      setData((d) =>
        auth.isAuthenticated()
          ? { ...d, isLoading: false, loadError: message }
          : { ...d, isLoading: false, isAuthenticated: false },
      ),
    [auth],
  );

  const load = useCallback(async () => {
    const user = auth.getUserFromToken();
    if (!user) {
      log('debug', '[auth-context] No user from token — not authenticated');
      return notAuthenticated();
    }
    const token = await auth.getAccessToken();
    if (!token) {
      log('warn', '[auth-context] No access token — not authenticated');
      // Tokens still held: the refresh could not reach the server.
      if (auth.isAuthenticated()) return failed(OFFLINE_REFRESH);
      return notAuthenticated();
    }
    log('debug', `[auth-context] Querying accounts for user=${user.id}`);
    let rows: MembershipRow[];
    try {
      rows = await fetchMemberships(user.id);
    } catch (e) {
      const code = e instanceof BackendError ? e.code : null;
      log('warn', `[auth-context] Memberships query error: ${errorText(e)} (code=${code})`);
      if (refusesSession(e)) {
        // The stored session is of no use any more: it goes, and the user
        // is asked to sign in again rather than shown the backend's words.
        await auth
          .signOut()
          .catch((err: unknown) =>
            log('warn', `[auth-context] Sign-out failed: ${errorText(err)}`),
          );
        return notAuthenticated(SESSION_ENDED);
      }
      return notAuthenticated(`Your accounts could not be loaded: ${errorText(e)}`);
    }
    if (!rows.length) {
      log('warn', '[auth-context] No account memberships found');
      return notAuthenticated(NO_TEAM_ACCOUNT);
    }
    const accounts = teamAccounts(rows);
    if (!accounts.length) {
      log('warn', '[auth-context] No team accounts found');
      return notAuthenticated(NO_TEAM_ACCOUNT);
    }
    log(
      'info',
      `[auth-context] Loaded ${accounts.length} team account(s): ${accounts.map((a) => a.accountSlug).join(', ')}`,
    );
    const remembered = useUiStore.getState().activeAccountId;
    const active = accounts.find((a) => a.accountId === remembered) ?? accounts[0]!;
    useUiStore.getState().setActiveAccount(active.accountId);
    pushOutboxContext(active.accountId, token);
    // The copy of the messages is this user's, of these accounts only.
    void openLocalCopy(
      user.id,
      accounts.map((a) => a.accountId),
    );
    setData({
      isLoading: false,
      isAuthenticated: true,
      user: { id: user.id, email: user.email, tokenRole: user.role },
      accessToken: token,
      accounts,
      activeAccountId: active.accountId,
      activeAccountRole: active.role,
      problem: null,
      loadError: null,
    });
  }, [auth, notAuthenticated, failed]);

  const run = useCallback(
    (what: string) =>
      load().catch((e: unknown) => {
        const message = errorText(e);
        log('warn', `[auth-context] ${what} failed: ${message}`);
        failed(message);
      }),
    [load, failed],
  );

  useEffect(() => {
    // Started from a timer so the effect itself sets no state.
    const first = setTimeout(() => void run('Initial load'));
    const offs = [
      auth.subscribe('signed-in', () => {
        log('info', '[auth-context] signed-in event — loading user and roles');
        setData((d) => ({ ...d, isLoading: true, problem: null, loadError: null }));
        void run('Post-sign-in load');
      }),
      auth.subscribe('token-refreshed', () => {
        log('debug', '[auth-context] token-refreshed — updating accessToken');
        void auth.getAccessToken().then((token) => {
          setData((d) => ({ ...d, accessToken: token }));
          const account = current.current.activeAccountId;
          if (token && account) pushOutboxContext(account, token);
        });
      }),
      auth.subscribe('signed-out', () => {
        log('info', '[auth-context] signed-out — clearing state');
        clearOutboxContext();
        forgetKeys();
        // Nothing read in this session stays on the device.
        void closeLocalCopy();
        setData({ ...signedOutSession, isLoading: false });
      }),
    ];
    return () => {
      clearTimeout(first);
      offs.forEach((off) => off());
    };
  }, [auth, run]);

  const reload = useCallback(() => {
    setData((d) => ({ ...d, isLoading: true, loadError: null }));
    void run('Reload');
  }, [run]);

  const setActiveAccount = useCallback((accountId: string) => {
    const d = current.current;
    const account = d.accounts.find((a) => a.accountId === accountId);
    if (!account) return;
    useUiStore.getState().setActiveAccount(accountId);
    // Chat keys belong to the account being left.
    if (accountId !== d.activeAccountId) e2ee.forget();
    if (d.accessToken) pushOutboxContext(accountId, d.accessToken);
    setData((prev) => ({ ...prev, activeAccountId: accountId, activeAccountRole: account.role }));
  }, []);

  const value = useMemo<SessionState>(
    () => ({ ...data, setActiveAccount, reload }),
    [data, setActiveAccount, reload],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}
