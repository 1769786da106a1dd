import type { SupabaseClient } from '@supabase/supabase-js';
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setBackendAccessToken, setBackendFactory } from './client';
import { onChannelRejoined, openChannel, useTableChanges } from './realtime';

// A client per token, each recording the channels opened and removed on it.
function fakeClients() {
  const clients: { token: string | null; opened: string[]; removed: string[]; fire: () => void }[] =
    [];
  setBackendFactory((_url, _key, token) => {
    const record = {
      token,
      opened: [] as string[],
      removed: [] as string[],
      fire: (() => undefined) as () => void,
    };
    clients.push(record);
    return {
      channel: (name: string) => {
        record.opened.push(name);
        const channel = {
          name,
          on: (_kind: string, _filter: unknown, handler: () => void) => {
            record.fire = handler;
            return channel;
          },
          subscribe: () => channel,
        };
        return channel;
      },
      removeChannel: async (channel: { name: string }) => void record.removed.push(channel.name),
      getChannels: () => [],
      realtime: { setAuth: async () => undefined },
    } as unknown as SupabaseClient;
  });
  return clients;
}

function Watcher({ name, onChange }: { name: string | null; onChange: () => void }) {
  useTableChanges(name, { event: 'INSERT', table: 'desktop_messages' }, onChange);
  return null;
}

afterEach(() => {
  cleanup();
  setBackendFactory(null);
});

describe('realtime channels', () => {
  it('closes a channel on the client that opened it, also after a token refresh', () => {
    const clients = fakeClients();
    setBackendAccessToken('t1');
    const { unmount } = render(<Watcher name="desktop-messages:c1" onChange={() => undefined} />);
    setBackendAccessToken('t2');
    unmount();
    const [first, second] = clients;
    expect(first).toMatchObject({
      token: 't1',
      opened: ['desktop-messages:c1'],
      removed: ['desktop-messages:c1'],
    });
    expect(second?.removed ?? []).toEqual([]);
  });

  it('reopens on a new name, closes on null and calls the newest handler', () => {
    const clients = fakeClients();
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Watcher name="a" onChange={first} />);
    rerender(<Watcher name="a" onChange={second} />);
    clients.at(-1)!.fire();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    rerender(<Watcher name="b" onChange={second} />);
    rerender(<Watcher name={null} onChange={second} />);
    const client = clients.at(-1)!;
    expect(client.opened).toEqual(['a', 'b']);
    expect(client.removed).toEqual(['a', 'b']);
  });

  it('opens a channel the server ended again with the current token, and says so once joined', async () => {
    vi.useFakeTimers();
    try {
      const joins: { token: string | null; status: (s: string) => void }[] = [];
      const removed: (string | null)[] = [];
      setBackendFactory(
        (_url, _key, token) =>
          ({
            channel: () => {
              const channel = {
                subscribe: (status: (s: string) => void) => {
                  joins.push({ token, status });
                  return channel;
                },
              };
              return channel;
            },
            // The library reports "CLOSED" again while a closed channel is removed.
            removeChannel: async () => {
              removed.push(token);
              joins.at(-1)?.status('CLOSED');
            },
            getChannels: () => [],
            realtime: { setAuth: async () => undefined },
          }) as unknown as SupabaseClient,
      );
      const rejoined = vi.fn();
      const off = onChannelRejoined(rejoined);
      setBackendAccessToken('t1');
      const close = openChannel('dms', (c) => c);
      joins[0]!.status('SUBSCRIBED');
      setBackendAccessToken('t2');
      joins[0]!.status('CLOSED'); // the old token expired
      expect(removed).toEqual(['t1']);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(joins.map((j) => j.token)).toEqual(['t1', 't2']);
      expect(rejoined).not.toHaveBeenCalled();
      joins[1]!.status('SUBSCRIBED');
      expect(rejoined).toHaveBeenCalledWith('dms');
      // Closing it ourselves is not an ending to repair.
      close();
      joins[1]!.status('CLOSED');
      await vi.advanceTimersByTimeAsync(60_000);
      expect(joins).toHaveLength(2);
      off();
    } finally {
      vi.useRealTimers();
    }
  });

  it('says so when the library joins a channel again after the connection dropped', () => {
    const joins: ((s: string) => void)[] = [];
    setBackendFactory(
      () =>
        ({
          channel: () => {
            const channel = {
              subscribe: (status: (s: string) => void) => {
                joins.push(status);
                return channel;
              },
            };
            return channel;
          },
          removeChannel: async () => undefined,
          getChannels: () => [],
          realtime: { setAuth: async () => undefined },
        }) as unknown as SupabaseClient,
    );
    const rejoined = vi.fn();
    const off = onChannelRejoined(rejoined);
    const close = openChannel('team', (c) => c);
    // A first join that times out and then succeeds missed nothing.
    joins[0]!('TIMED_OUT');
    joins[0]!('SUBSCRIBED');
    expect(rejoined).not.toHaveBeenCalled();
    // The socket drops and the library joins again by itself.
    joins[0]!('CHANNEL_ERROR');
    joins[0]!('SUBSCRIBED');
    expect(rejoined).toHaveBeenCalledTimes(1);
    expect(rejoined).toHaveBeenCalledWith('team');
    expect(joins).toHaveLength(1);
    close();
    off();
  });
});
