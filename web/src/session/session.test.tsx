import type { SupabaseClient } from '@supabase/supabase-js';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setBackendFactory } from '../backend/client';
import { setIpc } from '../bridge';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { buildConfig } from '../config';
import { setTokenSource } from '../services';
import { useUiStore } from '../state/uiStore';
import type { AuthService } from './auth';
import { useSession } from './SessionContext';
import {
  NO_TEAM_ACCOUNT,
  OFFLINE_REFRESH,
  SESSION_ENDED,
  SessionProvider,
} from './SessionProvider';
import { SignInScreen } from './SignInScreen';
import { forgetSessionState } from './forget';
import { usePending } from '../data/messaging/pending';
import { useTravelling } from '../state/travelling';
import { QueryClient } from '@tanstack/react-query';

let bridge: FakeBridge;
let rows: unknown[];
const pushes: unknown[] = [];

beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  bridge.handle('shell:log', () => null);
  bridge.handle('shell:store_set', () => null);
  bridge.handle('bda_set_session_context', (args) => void pushes.push(args));
  bridge.handle('bda_clear_session_context', () => void pushes.push('cleared'));
  pushes.length = 0;
  rows = [];
  setBackendFactory(
    () =>
      ({
        from: () => ({ select: () => ({ eq: async () => ({ data: rows, error: null }) }) }),
      }) as unknown as SupabaseClient,
  );
  useUiStore.setState({ activeAccountId: null });
});

afterEach(() => {
  cleanup();
  setBackendFactory(null);
});

function fakeAuth(token: () => Promise<string | null> = async () => 'tok', held = true) {
  const listeners = new Map<string, () => void>();
  return {
    auth: {
      getUserFromToken: () => ({ id: 'u1', email: 'mia@acme.example' }),
      getAccessToken: token,
      isAuthenticated: () => held,
      signOut: vi.fn(async () => undefined),
      subscribe: (event: string, l: () => void) => (
        listeners.set(event, l),
        () => listeners.delete(event)
      ),
    } as unknown as AuthService,
    fire: (event: string) => listeners.get(event)?.(),
  };
}

const membership = (id: string, slug: string, role: string, personal = false) => ({
  account_id: id,
  account_role: role,
  accounts: { id, name: slug.toUpperCase(), slug, is_personal_account: personal },
});

function Probe() {
  const s = useSession();
  return (
    <div>
      <span data-testid="state">
        {s.isLoading
          ? 'loading'
          : s.loadError
            ? `error:${s.loadError}`
            : s.isAuthenticated
              ? `in:${s.activeAccountId}:${s.activeAccountRole}`
              : `out${s.problem ? `:${s.problem}` : ''}`}
      </span>
      <button onClick={() => s.setActiveAccount('b')}>switch</button>
      <button onClick={() => s.reload()}>reload</button>
    </div>
  );
}

const settle = () => act(() => new Promise((r) => setTimeout(r, 10)));

describe('session', () => {
  it('treats a user with only a personal account as signed out', async () => {
    rows = [membership('p', 'pat', 'owner', true)];
    render(
      <SessionProvider auth={fakeAuth().auth}>
        <Probe />
      </SessionProvider>,
    );
    expect(screen.getByTestId('state').textContent).toBe('loading');
    await settle();
    expect(screen.getByTestId('state').textContent).toBe(`out:${NO_TEAM_ACCOUNT}`);
  });

  it.each([
    [
      'another failure says why the account list could not be read',
      { message: 'relation missing', code: '42P01' },
      'out:Your accounts could not be loaded: relation missing',
      false,
    ],
    [
      'a refused session is cleared and the user asked to sign in again',
      { message: 'JWT could not be verified or the session was revoked', code: 'PGRST301' },
      `out:${SESSION_ENDED}`,
      true,
    ],
    [
      'an expired token the backend refuses ends the session too',
      { message: 'JWT expired', code: 'PGRST302' },
      `out:${SESSION_ENDED}`,
      true,
    ],
  ])('%s', async (_, error, state, signedOut) => {
    setBackendFactory(
      () =>
        ({
          from: () => ({ select: () => ({ eq: async () => ({ data: null, error }) }) }),
        }) as unknown as SupabaseClient,
    );
    const { auth } = fakeAuth();
    render(
      <SessionProvider auth={auth}>
        <Probe />
      </SessionProvider>,
    );
    await settle();
    expect(screen.getByTestId('state').textContent).toBe(state);
    expect(vi.mocked(auth.signOut).mock.calls.length > 0).toBe(signedOut);
  });

  it('a load that throws after sign-in shows its error and loads again on retry', async () => {
    let fail = true;
    const { auth, fire } = fakeAuth(async () => {
      if (fail) throw new Error('backend unreachable');
      return 'tok';
    });
    rows = [membership('a', 'acme', 'member')];
    render(
      <SessionProvider auth={auth}>
        <Probe />
      </SessionProvider>,
    );
    await settle();
    act(() => fire('signed-in'));
    await settle();
    expect(screen.getByTestId('state').textContent).toBe('error:backend unreachable');
    fail = false;
    fireEvent.click(screen.getByText('reload'));
    await settle();
    expect(screen.getByTestId('state').textContent).toBe('in:a:member');
  });

  it('keeps the user signed in when the token cannot be renewed offline', async () => {
    rows = [membership('a', 'acme', 'member')];
    render(
      <SessionProvider auth={fakeAuth(async () => null, true).auth}>
        <Probe />
      </SessionProvider>,
    );
    await settle();
    expect(screen.getByTestId('state').textContent).toBe(`error:${OFFLINE_REFRESH}`);
  });

  it('falls back from a remembered account that is gone and pushes the outbox context', async () => {
    rows = [membership('a', 'acme', 'member'), membership('b', 'beta', 'owner')];
    useUiStore.setState({ activeAccountId: 'gone' });
    render(
      <SessionProvider auth={fakeAuth().auth}>
        <Probe />
      </SessionProvider>,
    );
    await settle();
    expect(screen.getByTestId('state').textContent).toBe('in:a:member');
    expect(useUiStore.getState().activeAccountId).toBe('a');
    expect(pushes).toEqual([expect.objectContaining({ accountId: 'a', accessToken: 'tok' })]);
  });

  it('switching pushes the context again; signing out clears it', async () => {
    rows = [membership('a', 'acme', 'member'), membership('b', 'beta', 'owner')];
    const { auth, fire } = fakeAuth();
    render(
      <SessionProvider auth={auth}>
        <Probe />
      </SessionProvider>,
    );
    await settle();
    fireEvent.click(screen.getByText('switch'));
    await settle();
    expect(screen.getByTestId('state').textContent).toBe('in:b:owner');
    expect(pushes.at(-1)).toEqual(expect.objectContaining({ accountId: 'b' }));
    act(() => fire('signed-out'));
    await settle();
    expect(screen.getByTestId('state').textContent).toBe('out');
    expect(pushes.at(-1)).toBe('cleared');
  });
});

describe('sign-in screen', () => {
  it('starts sign-in with the typed address or without one, and can cancel the wait', async () => {
    let finish: (r: { error: Error | null }) => void = () => undefined;
    const signIn = vi.fn(() => new Promise<{ error: Error | null }>((r) => (finish = r)));
    const cancel = vi.fn();
    render(<SignInScreen signIn={signIn} cancel={cancel} />);
    const button = screen.getByRole('button', { name: 'Sign in' });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Email address'), {
      target: { value: 'mia@acme.example' },
    });
    fireEvent.submit(button.closest('form')!);
    expect(signIn).toHaveBeenCalledWith('mia@acme.example');
    expect(screen.getByRole('status').textContent).toContain('Waiting for the browser');
    fireEvent.click(screen.getByText('Cancel'));
    expect(cancel).toHaveBeenCalled();
    const cancelled = Object.assign(new Error('Sign-in cancelled'), { code: 'OAUTH_CANCELLED' });
    await act(async () => finish({ error: cancelled }));
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByText('Continue with SSO'));
    expect(signIn).toHaveBeenLastCalledWith(undefined);
    expect(screen.getByText(`Brindlecot Desktop v${buildConfig.version}`)).toBeTruthy();
  });

  it('shows why sign-in failed, and the problem of the last session load', async () => {
    const signIn = vi.fn(async () => ({ error: new Error('Authorization failed: access_denied') }));
    const { rerender } = render(
      <SignInScreen signIn={signIn} cancel={vi.fn()} problem={NO_TEAM_ACCOUNT} />,
    );
    expect(screen.getByRole('alert').textContent).toBe(NO_TEAM_ACCOUNT);
    fireEvent.click(screen.getByText('Continue with SSO'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'Sign-in failed: Authorization failed: access_denied',
    );
    rerender(<SignInScreen signIn={signIn} cancel={vi.fn()} problem={null} />);
    expect(screen.getByRole('alert').textContent).toContain('access_denied');
  });
});

describe('revocation', () => {
  const probeWith = (error: { code: string } | null) =>
    setBackendFactory(
      () =>
        ({
          from: () => ({
            select: () => ({ limit: async () => ({ data: error ? null : [{ id: 's' }], error }) }),
          }),
        }) as unknown as SupabaseClient,
    );

  it.each([
    [null, false],
    [{ code: 'PGRST301' }, true],
    [{ code: '401' }, true],
    [{ code: 'PT401' }, true],
    [{ code: '42501' }, false],
  ])('a probe answering %j signs out: %s', async (error, signedOut) => {
    probeWith(error);
    const signOut = vi.fn(async () => undefined);
    const { checkRevoked } = await import('./queries');
    expect(await checkRevoked({ signOut, heldAccessToken: () => 'tok' })).toBe(signedOut);
    expect(signOut).toHaveBeenCalledTimes(signedOut ? 1 : 0);
  });

  it('a refusal of a token that was replaced meanwhile ends nothing', async () => {
    // Signed out and straight in again: the probe was made with the old token.
    probeWith({ code: 'PGRST301' });
    const held = ['old', 'new'];
    const signOut = vi.fn(async () => undefined);
    const { checkRevoked } = await import('./queries');
    expect(await checkRevoked({ signOut, heldAccessToken: () => held.shift() ?? 'new' })).toBe(
      false,
    );
    expect(await checkRevoked({ signOut, heldAccessToken: () => null })).toBe(false);
    expect(signOut).not.toHaveBeenCalled();
  });

  it('revoking this device through the web service signs out', async () => {
    const { revokeDeviceSession } = await import('./queries');
    const signOut = vi.fn(async () => undefined);
    const auth = { signOut } as unknown as AuthService;
    setTokenSource(async () => 'tok');
    const fetch = vi.fn(async (..._args: unknown[]) =>
      Response.json({ revoked: true, signed_out: true }),
    );
    vi.stubGlobal('fetch', fetch);
    try {
      await revokeDeviceSession(auth, 's1');
      expect(signOut).toHaveBeenCalled();
      const [url, init] = fetch.mock.calls[0] as [string, RequestInit];
      expect(url).toBe(`${buildConfig.web_service_url}/api/desktop/sessions/s1`);
      expect(init.method).toBe('DELETE');
      expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
      vi.stubGlobal(
        'fetch',
        vi.fn(async () => new Response('no', { status: 500 })),
      );
      await expect(revokeDeviceSession(auth, 's1')).rejects.toThrow('Session revoke failed: 500');
      setTokenSource(async () => null);
      await expect(revokeDeviceSession(auth, 's1')).rejects.toThrow('Not authenticated');
    } finally {
      vi.unstubAllGlobals();
      setTokenSource(async () => null);
    }
  });
});

describe('signed-in devices', () => {
  it('lists devices, marks this one and revokes another', async () => {
    const { QueryClientProvider } = await import('@tanstack/react-query');
    const { createQueryClient } = await import('../state/queryClient');
    const { DevicesList } = await import('./DevicesList');
    const { AuthContext } = await import('./AuthContext');
    let sessions = [
      {
        session_id: 's1',
        device_name: 'Laptop',
        platform: 'Linux',
        app_version: '1.9.7',
        created_at: '',
        last_seen: '2026-12-15T09:05:00',
        is_current_device: true,
      },
      {
        session_id: 's2',
        device_name: 'Desktop',
        platform: 'Linux',
        app_version: '1.9.6',
        created_at: '',
        last_seen: '2026-12-01T18:30:00',
        is_current_device: false,
      },
    ];
    setBackendFactory(
      () => ({ rpc: async () => ({ data: sessions, error: null }) }) as unknown as SupabaseClient,
    );
    const signOut = vi.fn(async () => undefined);
    const auth = { signOut } as unknown as AuthService;
    setTokenSource(async () => 'tok');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Response.json({ revoked: true })),
    );
    try {
      render(
        <QueryClientProvider client={createQueryClient()}>
          <AuthContext.Provider value={auth}>
            <DevicesList />
          </AuthContext.Provider>
        </QueryClientProvider>,
      );
      await screen.findByText('This device');
      expect(screen.getByText('Linux · v1.9.6 · Last seen 01/12/2026')).toBeTruthy();
      expect(screen.getAllByText('Revoke')).toHaveLength(1);
      sessions = sessions.slice(0, 1);
      fireEvent.click(screen.getByText('Revoke'));
      await vi.waitFor(() => expect(screen.queryByText('Desktop')).toBeNull());
      expect(signOut).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('the end of a session', () => {
  it('forgets the drafts, the messages on their way and the cached reads', () => {
    const queries = new QueryClient();
    queries.setQueryData(['brindlecot', 'desktop-chats', 'a'], [{ id: 'c1' }]);
    useUiStore.getState().setDraft('dm:bea', 'half a thought');
    usePending.getState().add({
      _outbox_id: 'o1',
      conversation: 'dm:bea',
      text: 'on its way',
      sender_id: 'u1',
      created_at: '2026-12-17T10:00:00Z',
    } as never);
    useTravelling
      .getState()
      .add({ id: 'q1', chatId: 'c1', text: 'why?', outboxId: 'o2', createdAt: '' });
    forgetSessionState(queries);
    expect(useUiStore.getState().drafts).toEqual({});
    expect(usePending.getState().messages).toEqual([]);
    expect(useTravelling.getState().messages).toEqual([]);
    expect(queries.getQueryData(['brindlecot', 'desktop-chats', 'a'])).toBeUndefined();
  });
});
