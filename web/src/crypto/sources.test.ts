import type { SupabaseClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it } from 'vitest';

import { setBackendFactory } from '../backend/client';
import { setIpc } from '../bridge';
import { createFakeBridge } from '../bridge/fake';
import {
  desktopLocalKeys,
  desktopSources,
  KeychainUnavailableError,
  vaultPassword,
} from './sources';

afterEach(() => setBackendFactory(null));

/** A backend whose queries record their filters and answer `rows`. */
function recording(rows: unknown[]) {
  const calls: string[] = [];
  const chain: Record<string, unknown> = {};
  for (const op of ['select', 'eq', 'in', 'is', 'neq']) {
    chain[op] = (...args: unknown[]) => {
      calls.push(`${op}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
      return chain;
    };
  }
  chain.maybeSingle = async () => ({ data: rows[0] ?? null, error: null });
  chain.then = (resolve: (v: unknown) => void) => resolve({ data: rows, error: null });
  setBackendFactory(
    () =>
      ({
        from: (table: string) => {
          calls.push(`from(${table})`);
          return chain;
        },
      }) as unknown as SupabaseClient,
  );
  return calls;
}

describe('key sources', () => {
  it('asks only for valid member device keys of the account (not the compliance device) and reads keys stored as JSON text', async () => {
    const key = { kty: 'EC', crv: 'P-256', x: 'x', y: 'y' };
    const calls = recording([
      { device_id: 'd1', public_key: JSON.stringify(key), user_id: 'u1' },
      { device_id: 'd2', public_key: key, user_id: 'u2' },
      { device_id: 'd3', public_key: 'not json', user_id: 'u2' },
    ]);
    const keys = await desktopSources.readDeviceKeys('acc', ['u1', 'u2']);
    expect(calls).toEqual([
      'from(desktop_user_device_keys)',
      'select("device_id, public_key, user_id")',
      'eq("account_id", "acc")',
      'in("user_id", ["u1","u2"])',
      'is("revoked_at", null)',
      'neq("device_id", "__compliance__")',
    ]);
    expect(keys).toEqual([
      { device_id: 'd1', public_key: key, user_id: 'u1' },
      { device_id: 'd2', public_key: key, user_id: 'u2' },
    ]);
  });

  it('reads a wrapped chat key stored as text, and ignores one that is not a sealed box', async () => {
    const box = { ephemeral_pub: { kty: 'EC' }, iv: 'AA==', ciphertext: 'AA==' };
    recording([{ wrapped_key: JSON.stringify(box) }]);
    expect(await desktopSources.readWrappedKey('c', 'd')).toEqual(box);
    recording([{ wrapped_key: '{"iv": 1}' }]);
    expect(await desktopSources.readWrappedKey('c', 'd')).toBeNull();
  });
});

describe('the vault password', () => {
  const items = (get: () => Promise<string | null>) => {
    const written: string[] = [];
    return {
      written,
      keys: {
        getItem: get,
        setItem: async (_key: string, value: string) => {
          written.push(value);
          return null;
        },
      },
    };
  };

  it.each([
    ['a locked keychain', () => Promise.reject({ kind: 'keychain', message: 'locked' })],
    ['a dismissed unlock prompt', () => Promise.reject(new Error('prompt dismissed'))],
  ])('%s is an error with nothing written, never a new password', async (_name, get) => {
    const { keys, written } = items(get);
    await expect(vaultPassword(keys)).rejects.toBeInstanceOf(KeychainUnavailableError);
    await expect(vaultPassword(keys)).rejects.toThrow(/The keychain could not be read: /);
    expect(written).toEqual([]);
  });

  it('is created (96 hex digits) only when the keychain says it holds none', async () => {
    const { keys, written } = items(async () => null);
    const made = await vaultPassword(keys);
    expect(made).toMatch(/^[0-9a-f]{96}$/);
    expect(written).toEqual([made]);
  });

  it('is the stored one when there is one', async () => {
    const { keys, written } = items(async () => 'ab'.repeat(48));
    expect(await vaultPassword(keys)).toBe('ab'.repeat(48));
    expect(written).toEqual([]);
  });
});

describe('this device’s ids and keys', () => {
  it('keeps the shared entries as they were and adds an account’s own beside them', async () => {
    const bridge = createFakeBridge();
    setIpc(bridge.ipc);
    const stored = new Map<string, unknown>([['device_id', 'shared-id']]);
    const vaulted = new Map<string, string>([['device_private_key', 'shared-key']]);
    bridge.handle('shell:store_get', (a) => stored.get((a as { key: string }).key) ?? null);
    bridge.handle('shell:store_set', (a) => {
      const { key, value } = a as { key: string; value: unknown };
      stored.set(key, value);
      return null;
    });
    bridge.handle('shell:vault_get', (a) => vaulted.get((a as { key: string }).key) ?? null);
    bridge.handle('shell:vault_insert', (a) => {
      const { key, value } = a as { key: string; value: string };
      vaulted.set(key, value);
      return null;
    });
    bridge.handle('shell:vault_save', () => null);

    expect(await desktopLocalKeys.readDeviceId('acc')).toBe('shared-id');
    await desktopLocalKeys.writePrivateKeyJwk('acc-key', 'acc-id');
    await desktopLocalKeys.writeDeviceId('acc-id', 'acc');
    expect(await desktopLocalKeys.readDeviceId('acc')).toBe('acc-id');
    expect(await desktopLocalKeys.readDeviceId('other')).toBe('shared-id');
    expect(await desktopLocalKeys.readDeviceId()).toBe('shared-id');
    expect(await desktopLocalKeys.readPrivateKeyJwk('acc-id')).toBe('acc-key');
    expect(await desktopLocalKeys.readPrivateKeyJwk('shared-id')).toBe('shared-key');
    expect(await desktopLocalKeys.readPrivateKeyJwk()).toBe('shared-key');
    expect(await desktopLocalKeys.listDeviceIds()).toEqual(['shared-id', 'acc-id']);
    // What an older client reads is untouched.
    expect(stored.get('device_id')).toBe('shared-id');
    expect(vaulted.get('device_private_key')).toBe('shared-key');
  });
});
