import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setIpc } from '../bridge';
import { updater } from '../bridge/desktop';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { AppShell, NAVIGATE_EVENT } from './AppShell';
import { t } from '../ui/i18n';
import { useNotificationState } from '../state/notificationState';
import { Sidebar } from './Sidebar';
import { applyTheme, initTheme, readThemeMode, THEME_KEY } from '../state/theme';
import { DRAFT_SAVE_DELAY_MS, restoreUiStore, useUiStore } from '../state/uiStore';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  bridge.handle('shell:update_check', () => null);
  bridge.handle('shell:shortcut_register', () => null);
  bridge.handle('shell:shortcut_unregister', () => null);
  bridge.handle('shell:notification_permission', () => 'granted');
  useUiStore.setState({ activeAccountId: null, sidebarOpen: true });
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.className = '';
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const activeView = () => screen.getByRole('region').getAttribute('aria-label');

function mockSystemDark(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
  };
  window.matchMedia = vi.fn(() => query) as unknown as typeof window.matchMedia;
  return (next: boolean) => {
    query.matches = next;
    listeners.forEach((l) => l());
  };
}

describe('theme', () => {
  it('applies the stored mode before anything else and counts bad values as auto', () => {
    mockSystemDark(false);
    localStorage.setItem(THEME_KEY, 'dark');
    initTheme();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    localStorage.setItem(THEME_KEY, 'purple');
    expect(readThemeMode()).toBe('auto');
    applyTheme('high-contrast');
    expect(document.documentElement.className).toBe('high-contrast');
    applyTheme('light');
    expect(document.documentElement.className).toBe('');
  });

  it('follows the system only in auto mode', () => {
    const setSystem = mockSystemDark(false);
    localStorage.setItem(THEME_KEY, 'auto');
    initTheme();
    expect(document.documentElement.className).toBe('');
    setSystem(true);
    expect(document.documentElement.className).toBe('dark');
    localStorage.setItem(THEME_KEY, 'light');
    initTheme();
    setSystem(false);
    setSystem(true);
    expect(document.documentElement.className).toBe('');
  });
});

describe('translations', () => {
  it('looks keys up, then the default, then the key', () => {
    expect(t('nav.aiChat')).toBe('AI Chat');
    expect(t('updates.ready')).toBe('Update ready — restart to apply');
    expect(t('nav.nothing', 'Fallback')).toBe('Fallback');
    expect(t('nav.nothing')).toBe('nav.nothing');
    expect(t('nodot')).toBe('nodot');
  });
});

describe('ui store', () => {
  it('remembers the active account, the drafts and the muted conversations, as {state, version: 0}', async () => {
    const writes: unknown[] = [];
    bridge.handle('shell:store_set', (args) => void writes.push(args));
    useUiStore.getState().setActiveAccount('acc-1');
    useUiStore.getState().setActiveChat('chat-9');
    await settle();
    expect(writes).toEqual([
      {
        store: 'ui-store',
        key: 'ui-store',
        value: {
          state: {
            activeAccountId: 'acc-1',
            drafts: {},
            draftFiles: {},
            muted: [],
            toolsOff: [],
          },
          version: 0,
        },
      },
    ]);
    // Typing is written once it pauses; an emptied draft is dropped.
    vi.useFakeTimers();
    try {
      useUiStore.getState().setDraft('dm:bea', 'H');
      useUiStore.getState().setDraft('dm:bea', 'Hi');
      useUiStore.getState().setDraft('chat:c1', 'x');
      useUiStore.getState().setDraft('chat:c1', '');
      expect(writes).toHaveLength(1);
      vi.advanceTimersByTime(DRAFT_SAVE_DELAY_MS);
    } finally {
      vi.useRealTimers();
    }
    await settle();
    expect(writes.at(-1)).toEqual({
      store: 'ui-store',
      key: 'ui-store',
      value: {
        state: {
          activeAccountId: 'acc-1',
          drafts: { 'dm:bea': 'Hi' },
          draftFiles: {},
          muted: [],
          toolsOff: [],
        },
        version: 0,
      },
    });
    expect(writes).toHaveLength(2);
    useUiStore.getState().clearDrafts();
  });

  it.each<[string, unknown, Record<string, string>]>([
    ['an older file without drafts', { state: { activeAccountId: 'acc-2' }, version: 0 }, {}],
    [
      'drafts, skipping what is not text',
      {
        state: { activeAccountId: 'acc-2', drafts: { 'dm:bea': 'Hi', 'dm:cal': 5, 'chat:c': '' } },
        version: 0,
      },
      { 'dm:bea': 'Hi' },
    ],
  ])('restores the account from %s', async (_, stored, drafts) => {
    useUiStore.setState({ activeAccountId: null, drafts: {} });
    bridge.handle('shell:store_get', () => stored);
    await restoreUiStore();
    expect(useUiStore.getState().activeAccountId).toBe('acc-2');
    expect(useUiStore.getState().drafts).toEqual(drafts);
  });

  it('restores the files of drafts, skipping entries that are not files', async () => {
    const file = {
      name: 'a.txt',
      type: 'text/plain',
      size: 3,
      storagePath: 'ephemeral/acc/1-a.txt',
      status: 'ready',
    };
    useUiStore.setState({ draftFiles: {} });
    bridge.handle('shell:store_get', () => ({
      state: {
        activeAccountId: null,
        draftFiles: {
          'ai:c1': [file, { name: 'b' }, 'x'],
          'ai:c2': 'nope',
          'ai:c3': [{ ...file, status: 'blocked' }],
        },
      },
      version: 0,
    }));
    await restoreUiStore();
    expect(useUiStore.getState().draftFiles).toEqual({ 'ai:c1': [file] });
  });

  it('restores the muted conversations, skipping what is not a key', async () => {
    useUiStore.setState({ muted: new Set() });
    bridge.handle('shell:store_get', () => ({
      state: { activeAccountId: null, muted: ['dm:bea', 7, 'chat:c1'] },
      version: 0,
    }));
    await restoreUiStore();
    expect([...useUiStore.getState().muted]).toEqual(['dm:bea', 'chat:c1']);
    useUiStore.getState().toggleMute('dm:bea');
    expect([...useUiStore.getState().muted]).toEqual(['chat:c1']);
  });

  it('restores the chats whose assistant uses no tools', async () => {
    useUiStore.setState({ toolsOff: new Set() });
    bridge.handle('shell:store_get', () => ({
      state: { activeAccountId: null, toolsOff: ['c1', null, 'c2'] },
      version: 0,
    }));
    await restoreUiStore();
    expect([...useUiStore.getState().toolsOff]).toEqual(['c1', 'c2']);
    useUiStore.getState().setChatTools('c1', true);
    useUiStore.getState().setChatTools('c3', false);
    expect([...useUiStore.getState().toolsOff]).toEqual(['c2', 'c3']);
  });

  it('survives a failing store', async () => {
    useUiStore.setState({ activeAccountId: null });
    bridge.handle('shell:store_get', () => {
      throw new Error('disk gone');
    });
    await restoreUiStore();
    expect(useUiStore.getState().activeAccountId).toBeNull();
  });
});

describe('side bar', () => {
  it('shows one team account by name and several as a choice', () => {
    const props = {
      activeView: 'ai-chat' as const,
      onNavigate: vi.fn(),
      activeAccountId: 'a',
      onSwitchAccount: vi.fn(),
    };
    const { rerender } = render(<Sidebar {...props} accounts={[{ id: 'a', name: 'Acme' }]} />);
    fireEvent.mouseEnter(screen.getByRole('navigation'));
    expect(screen.getByText('Acme')).toBeTruthy();
    expect(screen.queryByRole('combobox')).toBeNull();
    rerender(
      <Sidebar
        {...props}
        accounts={[
          { id: 'a', name: 'Acme' },
          { id: 'b', name: 'Beta' },
        ]}
      />,
    );
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'b' } });
    expect(props.onSwitchAccount).toHaveBeenCalledWith('b');
  });
});

describe('app shell', () => {
  it('switches views by shortcut and by the navigate event', async () => {
    render(<AppShell accounts={[]} onSwitchAccount={vi.fn()} />);
    await settle();
    expect(activeView()).toBe('AI Chat');
    fireEvent.keyDown(window, { key: ',', ctrlKey: true });
    expect(activeView()).toBe('Settings');
    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    expect(activeView()).toBe('AI Chat');
    act(() => void window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: 'projects' })));
    expect(activeView()).toBe('Projects');
    act(() => void window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: '' })));
    expect(activeView()).toBe('Projects');
    act(
      () =>
        void window.dispatchEvent(
          new CustomEvent(NAVIGATE_EVENT, { detail: { view: 'ai-chat', chatId: 'c7' } }),
        ),
    );
    expect(activeView()).toBe('AI Chat');
    expect(useUiStore.getState().activeChatId).toBe('c7');
    fireEvent.keyDown(window, { key: 'b', ctrlKey: true });
    expect(useUiStore.getState().sidebarOpen).toBe(false);
  });

  it('prepares notifications and follows the tray mute switch', async () => {
    render(<AppShell accounts={[]} onSwitchAccount={vi.fn()} />);
    await settle();
    expect(useNotificationState.getState().permission).toBe('granted');
    act(() => bridge.emit('tray://muted', { muted: true }));
    expect(useNotificationState.getState().muted).toBe(true);
    act(() => bridge.emit('tray://muted', { muted: false }));
    expect(useNotificationState.getState().muted).toBe(false);
  });

  it('starts a new chat from the tray only with an active account', async () => {
    const onNewChat = vi.fn();
    render(<AppShell accounts={[]} onSwitchAccount={vi.fn()} onNewChat={onNewChat} />);
    await settle();
    act(() => bridge.emit('tray://new-chat', null));
    expect(onNewChat).not.toHaveBeenCalled();
    useUiStore.setState({ activeAccountId: 'acc-1' });
    fireEvent.keyDown(window, { key: ',', ctrlKey: true });
    act(() => bridge.emit('tray://new-chat', null));
    expect(onNewChat).toHaveBeenCalledWith('acc-1');
    expect(activeView()).toBe('AI Chat');
  });

  it('shows the back-pressure banner for 30 seconds or until dismissed', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<AppShell accounts={[]} onSwitchAccount={vi.fn()} />);
      act(() => bridge.emit('outbox://backpressure_warn', { pending: 999 }));
      expect(screen.getByRole('alert').textContent).toContain('Offline queue is filling up.');
      act(() => void vi.advanceTimersByTime(29_000));
      expect(screen.queryByRole('alert')).not.toBeNull();
      act(() => void vi.advanceTimersByTime(1_500));
      expect(screen.queryByRole('alert')).toBeNull();
      act(() => bridge.emit('outbox://backpressure_warn', { pending: 999 }));
      fireEvent.click(screen.getByText('Dismiss'));
      expect(screen.queryByRole('alert')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows no banner for a release the account’s policy holds back', async () => {
    const update = { version: '1.9.8', currentVersion: '1.9.7', date: '', body: '' };
    render(
      <AppShell
        accounts={[]}
        onSwitchAccount={vi.fn()}
        checkUpdate={async () => ({ kind: 'held', update, reason: 'Waiting for approval' })}
        installUpdate={async () => null}
      />,
    );
    await settle();
    expect(screen.queryByText(/Update available/)).toBeNull();
  });

  it('offers an update found at start and restarts after installing it', async () => {
    const update = { version: '1.9.8', currentVersion: '1.9.7', date: '', body: '' };
    bridge.handle('shell:update_check', () => update);
    bridge.handle('shell:update_install', () => update);
    bridge.handle('shell:restart', () => null);
    render(
      <AppShell
        accounts={[]}
        onSwitchAccount={vi.fn()}
        checkUpdate={async () => ({ kind: 'offered', update })}
        installUpdate={(version, onProgress) => updater.downloadAndInstall(onProgress, { version })}
      />,
    );
    await settle();
    expect(screen.getByRole('status').textContent).toContain('Update available: v1.9.8');
    fireEvent.click(screen.getByText('Download & restart'));
    await settle();
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toContain('shell:restart');
  });
});
