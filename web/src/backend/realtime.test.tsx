import type { SupabaseClient } from '@supabase/supabase-js';
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setBackendAccessToken, setBackendFactory } from './client';
import { useTableChanges } from './realtime';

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
});
