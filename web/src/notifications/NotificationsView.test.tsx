import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { navigate } from '../navigation/store';
import { SessionAccessContext, type SessionAccess } from '../session/access';

const prefs = vi.hoisted(() => ({ loadPrefs: vi.fn(), savePrefs: vi.fn() }));
vi.mock('../data/notifications/queries', async (original) => {
  const real = await original<typeof import('../data/notifications/queries')>();
  const { useMutation } = await import('@tanstack/react-query');
  return {
    ...real,
    prefsQuery: (userId: string) => ({
      queryKey: real.notificationKeys.prefs(userId),
      queryFn: prefs.loadPrefs,
    }),
    useSavePrefs: () => useMutation({ mutationFn: prefs.savePrefs }),
  };
});

const { NotificationsView } = await import('./NotificationsView');

const access = { accountId: 'acct', user: { id: 'me' } } as unknown as SessionAccess;

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('notification preferences', () => {
  it('a failed read shows the error with Retry and no form to overwrite them', async () => {
    prefs.loadPrefs.mockRejectedValueOnce(new Error('backend down'));
    prefs.loadPrefs.mockResolvedValueOnce([
      { type: 'mention', enabled: true, silent: true, dnd_start: null, dnd_end: null },
    ]);
    prefs.savePrefs.mockResolvedValue(undefined);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    navigate('notifications', { section: 'preferences' });
    render(
      <QueryClientProvider client={client}>
        <SessionAccessContext value={access}>
          <NotificationsView />
        </SessionAccessContext>
      </QueryClientProvider>,
    );
    expect(await screen.findByText(/could not be read.*backend down/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Save preferences' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Save preferences' }));
    expect(await screen.findByText('Saved')).toBeTruthy();
    expect(prefs.savePrefs).toHaveBeenCalledTimes(1);
  });
});
