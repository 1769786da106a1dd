import type { SupabaseClient } from '@supabase/supabase-js';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { QueryClientProvider } from '@tanstack/react-query';

import { setBackendFactory } from '../backend/client';
import { setIpc } from '../bridge';
import { sendMessageStream, type StreamEvent } from '../bridge/commands';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import type { AuthService } from '../session/auth';
import { AuthContext } from '../session/AuthContext';
import { SessionContext, signedOutSession, type SessionState } from '../session/SessionContext';
import { AdminGate } from './AdminGate';
import { ClientRoot } from './ClientRoot';
import { accountOnboardingKey, onboardingKey } from './Onboarding';
import { createQueryClient } from '../state/queryClient';
import { useNavigation } from '../navigation/store';
import { useUiStore } from '../state/uiStore';

// The rest of the backend the frame touches (permissions, members,
// realtime), answering nothing.
const quietRest = {
  rpc: async () => ({ data: [], error: null }),
  channel: () => {
    const channel = { on: () => channel, subscribe: () => channel };
    return channel;
  },
  removeChannel: async () => 'ok',
};

let bridge: FakeBridge;
let upserts: unknown[];
let completed: string[];

beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  bridge.handle('shell:update_check', () => null);
  bridge.handle('shell:shortcut_register', () => null);
  bridge.handle('shell:store_set', () => null);
  bridge.handle('shell:notification_permission', () => 'granted');
  upserts = [];
  completed = [];
  // Just enough of the backend client for the checklist.
  setBackendFactory(
    () =>
      ({
        from: () => ({
          select: () => ({
            eq: async () => ({
              data: completed.map((step_id) => ({ step_id, completed: true })),
              error: null,
            }),
          }),
          upsert: async (row: unknown, options: unknown) => void upserts.push({ row, options }),
        }),
        ...quietRest,
      }) as unknown as SupabaseClient,
  );
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  setBackendFactory(null);
  useUiStore.setState({ activeAccountId: null });
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

function session(patch: Partial<SessionState>): SessionState {
  return { ...signedOutSession, ...patch };
}

const signedIn = session({
  isAuthenticated: true,
  accessToken: 'tok',
  user: { id: 'u1' },
  accounts: [
    {
      accountId: 'A',
      accountName: 'Acme',
      accountSlug: 'acme',
      role: 'member',
      isPersonalAccount: false,
    },
    {
      accountId: 'B',
      accountName: 'Beta',
      accountSlug: 'beta',
      role: 'owner',
      isPersonalAccount: false,
    },
  ],
  activeAccountId: 'A',
  activeAccountRole: 'member',
});

const fakeAuth = {
  getAccessToken: async () => 'tok',
  signOut: async () => undefined,
} as unknown as AuthService;

function Root({ value }: { value: SessionState }) {
  return (
    <QueryClientProvider client={queries}>
      <AuthContext.Provider value={fakeAuth}>
        <SessionContext.Provider value={value}>
          <ClientRoot signIn={<p>sign-in screen</p>} />
        </SessionContext.Provider>
      </AuthContext.Provider>
    </QueryClientProvider>
  );
}

let queries = createQueryClient();

function renderRoot(value: SessionState) {
  queries = createQueryClient();
  return render(<Root value={value} />);
}

describe('client root', () => {
  it('shows loading, then the sign-in screen or the frame', () => {
    const { rerender } = renderRoot(session({ isLoading: true }));
    expect(screen.getByText('Loading…')).toBeTruthy();
    const states: [SessionState, boolean][] = [
      [session({}), false],
      [session({ isAuthenticated: true }), false],
      [session({ accessToken: 'tok' }), false],
    ];
    for (const [value, frame] of states) {
      rerender(<Root value={value} />);
      expect(screen.queryByText('sign-in screen') === null).toBe(frame);
    }
  });

  it('shows a failed load with a retry instead of loading forever', () => {
    const reload = vi.fn();
    renderRoot(session({ loadError: 'backend unreachable', reload }));
    expect(screen.getByRole('alert').textContent).toContain('backend unreachable');
    fireEvent.click(screen.getByText('Retry'));
    expect(reload).toHaveBeenCalled();
  });
});

describe('tray new chat', () => {
  it('creates a chat in the active account and opens it', async () => {
    const inserts: unknown[] = [];
    setBackendFactory(
      () =>
        ({
          from: () => ({
            select: () => ({ eq: async () => ({ data: [], error: null }) }),
            insert: (row: unknown) => {
              inserts.push(row);
              return {
                select: () => ({
                  single: async () => ({
                    data: { id: 'chat-9', title: 'New Chat', created_at: '' },
                    error: null,
                  }),
                }),
              };
            },
          }),
          ...quietRest,
        }) as unknown as SupabaseClient,
    );
    useUiStore.setState({ activeAccountId: 'A', activeChatId: null });
    // The older, per-account mark of a closed checklist still holds.
    localStorage.setItem(accountOnboardingKey('A'), 'done');
    renderRoot(signedIn);
    await settle();
    act(() => useNavigation.getState().navigate('settings'));
    act(() => bridge.emit('tray://new-chat', null));
    await settle();
    expect(inserts).toEqual([
      { account_id: 'A', owner_id: 'u1', title: 'New Chat', is_team_chat: false, project_id: null },
    ]);
    expect(useNavigation.getState().view).toBe('ai-chat');
    expect(useUiStore.getState().activeChatId).toBe('chat-9');
  });
});

describe('first-run checklist', () => {
  it('opens the step view, records the step, and stays closed in every account after', async () => {
    completed = ['first_chat'];
    useUiStore.setState({ activeAccountId: 'A' });
    renderRoot(signedIn);
    await settle();
    expect(screen.getByText('Welcome to Brindlecot')).toBeTruthy();
    expect(screen.getByText('1/4 steps completed')).toBeTruthy();

    fireEvent.click(screen.getByText('Review your settings'));
    await settle();
    expect(screen.queryByText('Welcome to Brindlecot')).toBeNull();
    expect(screen.getByRole('region', { name: 'Settings' })).toBeTruthy();
    expect(localStorage.getItem(onboardingKey('u1'))).toBe('done');
    expect(upserts).toEqual([
      {
        row: { user_id: 'u1', step_id: 'explore_settings', completed: true },
        options: { onConflict: 'user_id,step_id' },
      },
    ]);

    act(() => useUiStore.setState({ activeAccountId: 'B' }));
    await settle();
    expect(screen.queryByText('Welcome to Brindlecot')).toBeNull();
  });

  it('says when every step is done and closes with Get started', async () => {
    completed = ['first_chat', 'select_provider', 'explore_settings', 'review_audit'];
    useUiStore.setState({ activeAccountId: 'A' });
    renderRoot(signedIn);
    await settle();
    expect(screen.getByText("All done! You're ready to go.")).toBeTruthy();
    fireEvent.click(screen.getByText('Get started'));
    expect(screen.queryByText('Welcome to Brindlecot')).toBeNull();
  });
});

describe('admin gate', () => {
  const perms = (
    patch: Partial<{ permissions: string[]; isLoading: boolean; error: string | null }>,
  ) => {
    const p = {
      permissions: [] as string[],
      isLoading: false,
      error: null as string | null,
      ...patch,
    };
    return { ...p, has: (n: string) => p.permissions.includes(n) };
  };
  const cases: [string | null, ReturnType<typeof perms>, string][] = [
    ['owner', perms({}), 'panel'],
    ['manager', perms({ isLoading: true }), 'panel'],
    ['member', perms({ permissions: ['desktop.admin.panel'] }), 'panel'],
    ['member', perms({ isLoading: true }), 'Loading…'],
    ['member', perms({ error: 'boom' }), 'Failed to load permissions: boom'],
    ['viewer', perms({}), 'Access denied — requires admin or owner role'],
  ];
  it.each(cases)('role %s', (role, permissions, shown) => {
    render(
      <AdminGate role={role} permissions={permissions}>
        panel
      </AdminGate>,
    );
    expect(screen.getByText(shown)).toBeTruthy();
  });
});

describe('streaming through a channel', () => {
  it('delivers the events in order before the call settles, then closes the channel', async () => {
    bridge.handle('send_message_stream', (args, send) => {
      send(args.onEvent, { type: 'message_start', model: 'm' });
      send(args.onEvent, { type: 'delta', text: 'Hel' });
      send(args.onEvent, { type: 'delta', text: 'lo' });
      send(args.onEvent, { type: 'message_stop' });
      return { request_id: 'r1', rate_limit_remaining: null, rate_limit_total: null };
    });
    const seen: StreamEvent[] = [];
    const onEvent = vi.fn((e: StreamEvent) => seen.push(e));
    const meta = await sendMessageStream(
      { apiKey: 'k', messages: [{ role: 'user', content: 'hi' }], model: 'm' },
      onEvent,
    );
    expect(meta.request_id).toBe('r1');
    expect(seen.map((e) => e.type)).toEqual(['message_start', 'delta', 'delta', 'message_stop']);
  });
});
