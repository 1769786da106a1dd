import type { SupabaseClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it } from 'vitest';

import {
  backend,
  realtimeConnectionState,
  setBackendAccessToken,
  setBackendFactory,
} from './client';

interface FakeClient {
  token: string | null;
  channels: string[];
  auth: (string | null)[];
  state: string;
}

function fakeFactory(made: FakeClient[]) {
  return (_url: string, _key: string, token: string | null) => {
    const c: FakeClient = { token, channels: [], auth: [], state: 'closed' };
    made.push(c);
    return {
      fake: c,
      getChannels: () => c.channels,
      realtime: {
        setAuth: async (t: string | null) => void c.auth.push(t),
        connectionState: () => c.state,
      },
    } as unknown as SupabaseClient;
  };
}

const fake = (client: SupabaseClient) => (client as unknown as { fake: FakeClient }).fake;

afterEach(() => setBackendFactory(null));

describe('backend client', () => {
  it('is rebuilt for every new token and hands it to connections that still carry channels', () => {
    const made: FakeClient[] = [];
    setBackendFactory(fakeFactory(made));
    expect(fake(backend()).token).toBeNull();

    setBackendAccessToken('t1');
    const first = backend();
    expect(fake(first).token).toBe('t1');
    expect(backend()).toBe(first);
    fake(first).channels.push('desktop-messages:c1');

    setBackendAccessToken('t1');
    expect(backend()).toBe(first);

    setBackendAccessToken('t2');
    expect(fake(backend()).token).toBe('t2');
    expect(fake(first).auth).toEqual(['t2']);

    fake(first).channels.length = 0;
    setBackendAccessToken(null);
    expect(fake(backend()).token).toBeNull();
    expect(fake(first).auth).toEqual(['t2']);
  });

  it('reports the connection that carries the channels, not a newer idle one', () => {
    const made: FakeClient[] = [];
    setBackendFactory(fakeFactory(made));
    setBackendAccessToken('t1');
    const first = fake(backend());
    first.channels.push('presence:acct');
    first.state = 'open';
    // A token refresh builds a client that never connects: the channels stay on the first.
    setBackendAccessToken('t2');
    expect(fake(backend()).state).toBe('closed');
    expect(realtimeConnectionState()).toBe('open');
    first.state = 'connecting';
    expect(realtimeConnectionState()).toBe('connecting');
    // Once no client carries channels, the newest one is asked.
    first.channels.length = 0;
    fake(backend()).state = 'open';
    expect(realtimeConnectionState()).toBe('open');
  });
});
