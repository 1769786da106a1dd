import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { setIpc } from '../bridge';

const rpc = vi.hoisted(() => vi.fn());
vi.mock('../backend/client', async (original) => ({
  ...(await original<object>()),
  backend: () => ({ rpc }),
}));

const { checkForUpdate, installAllowedUpdate } = await import('./updates');

const offer = { version: '1.9.9', currentVersion: '1.9.7', date: '', body: '## 1.9.9' };
const token = async () => 'member-token';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  bridge.handle('shell:update_check', () => offer);
  bridge.handle('shell:update_install', () => offer);
});
afterEach(() => vi.clearAllMocks());

const decide = (allowed: boolean, reason: string | null = null) =>
  rpc.mockResolvedValue({ data: [{ allowed, mode: 'admin_gated', reason }], error: null });

describe('an update as the account’s policy has it', () => {
  it.each([
    ['allowed: offered', true, null, { kind: 'offered', update: offer }],
    [
      'refused, though the service offered it: held with the reason',
      false,
      'This release waits for your administrator’s approval.',
      {
        kind: 'held',
        update: offer,
        reason: 'This release waits for your administrator’s approval.',
      },
    ],
  ] as const)('%s', async (_name, allowed, reason, expected) => {
    decide(allowed, reason);
    expect(await checkForUpdate('acct', token)).toEqual(expected);
    // The check said who asked.
    expect(bridge.calls.find((c) => c.cmd === 'shell:update_check')?.args).toMatchObject({
      accountId: 'acct',
      accessToken: 'member-token',
    });
    expect(rpc).toHaveBeenCalledWith('desktop_update_decision', {
      p_account_id: 'acct',
      p_version: '1.9.9',
    });
  });

  it('no answer from the backend is no permission', async () => {
    rpc.mockResolvedValue({ data: [], error: null });
    expect((await checkForUpdate('acct', token)).kind).toBe('held');
  });

  it('installs only what the policy allows at the time, and only that version', async () => {
    decide(false, 'Updates are turned off for your organisation.');
    await expect(installAllowedUpdate('acct', token, '1.9.9', () => {})).rejects.toThrow(
      'Updates are turned off for your organisation.',
    );
    expect(bridge.calls.some((c) => c.cmd === 'shell:update_install')).toBe(false);

    decide(true);
    await installAllowedUpdate('acct', token, '1.9.9', () => {});
    expect(bridge.calls.find((c) => c.cmd === 'shell:update_install')?.args).toMatchObject({
      version: '1.9.9',
      accountId: 'acct',
    });
  });
});
