import type { SupabaseClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it } from 'vitest';

import { backend, setBackendAccessToken, setBackendFactory } from './client';

interface FakeClient {
  token: string | null;
  channels: string[];
  auth: (string | null)[];
}

function fakeFactory(made: FakeClient[]) {
  return (_url: string, _key: string, token: string | null) => {
    const c: FakeClient = { token, channels: [], auth: [] };
    made.push(c);
    return {
      fake: c,
      getChannels: () => c.channels,
      realtime: { setAuth: async (t: string | null) => void c.auth.push(t) },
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
});
