import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { SessionAccessContext, type SessionAccess } from '../session/access';
import type { EncryptionData } from './api';

const api = vi.hoisted(() => ({
  fetchEncryption: vi.fn(),
  setEncryptionMode: vi.fn(),
  attribution: vi.fn(async () => ({})),
}));
vi.mock('./api', async (original) => ({ ...(await original<object>()), ...api }));
const keys = vi.hoisted(() => ({ prepareComplianceKey: vi.fn(), recordComplianceKey: vi.fn() }));
vi.mock('../crypto/compliance', async (original) => ({
  ...(await original<object>()),
  ...keys,
}));
const saver = vi.hoisted(() => ({ saveText: vi.fn() }));
const clip = vi.hoisted(() => ({ copy: vi.fn() }));
vi.mock('../bridge/desktop', async (original) => ({
  ...(await original<object>()),
  files: saver,
}));
vi.mock('../lib/clipboard', () => ({ messageClipboard: clip }));
const vouch = vi.hoisted(() => ({ vouchForComplianceKey: vi.fn(async () => undefined) }));
vi.mock('../crypto', async (original) => ({ ...(await original<object>()), ...vouch }));

const { EncryptionTab } = await import('./EncryptionTab');

// Each step of the dialog is a few awaited calls; a loaded run needs more than a second.
configure({ asyncUtilTimeout: 4000 });

const data = (withKey: boolean): EncryptionData => ({
  status: { mode: 'full_e2ee', modeSetAt: null, modeSetBy: null },
  complianceKey: withKey
    ? {
        fingerprint: 'fp',
        createdAt: '2026-12-01T00:00:00Z',
        createdBy: null,
        rotatedAt: null,
        healthStatus: 'active',
      }
    : null,
  deviceKeys: [],
});

const access = {
  accountId: 'acct',
  user: { id: 'me' },
  members: [],
  memberById: new Map(),
  displayName: (id: string) => id,
} as unknown as SessionAccess;

function wrap(children: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return (
    <QueryClientProvider client={client}>
      <SessionAccessContext value={access}>{children}</SessionAccessContext>
    </QueryClientProvider>
  );
}

const prepared = {
  fingerprint: 'SHA256:abcdef',
  publicKey: '{"kty":"EC"}',
  file: { fingerprint: 'SHA256:abcdef', created_at: '2026-12-18T06:00:00Z', ciphertext: 'c' },
};

async function makeKey() {
  render(wrap(<EncryptionTab accountId="acct" />));
  fireEvent.click(await screen.findByRole('button', { name: 'Provision key' }));
  for (const label of ['Passphrase', 'Repeat passphrase'])
    fireEvent.change(screen.getByLabelText(label), {
      target: { value: 'a long enough passphrase' },
    });
  fireEvent.click(screen.getByRole('button', { name: 'Provision' }));
  await screen.findByLabelText('Key file');
  return screen.getByRole('dialog');
}

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('the compliance key dialog', () => {
  beforeEach(() => {
    api.fetchEncryption.mockResolvedValue(data(false));
    keys.prepareComplianceKey.mockResolvedValue(prepared);
    keys.recordComplianceKey.mockResolvedValue(undefined);
  });

  it('cannot be closed before the key file is kept, and records the key only after', async () => {
    const dialog = await makeKey();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.pointerDown(document.body);
    expect(screen.getByRole('dialog')).toBeTruthy();
    const record = screen.getByRole('button', { name: 'Record key' }) as HTMLButtonElement;
    expect(record.disabled).toBe(true);
    expect(keys.recordComplianceKey).not.toHaveBeenCalled();

    // A cancelled save dialog keeps nothing.
    saver.saveText.mockResolvedValueOnce({ saved: false });
    fireEvent.click(screen.getByRole('button', { name: 'Save key file…' }));
    await waitFor(() => expect(saver.saveText).toHaveBeenCalledTimes(1));
    expect(record.disabled).toBe(true);
    // The dialog is busy until the cancelled save has settled; then it can be tried again.
    await waitFor(() =>
      expect(
        (screen.getByRole('button', { name: 'Save key file…' }) as HTMLButtonElement).disabled,
      ).toBe(false),
    );

    saver.saveText.mockResolvedValueOnce({ saved: true, path: '/home/o/key.json' });
    fireEvent.click(screen.getByRole('button', { name: 'Save key file…' }));
    expect(await screen.findByText('Saved to /home/o/key.json')).toBeTruthy();
    expect(saver.saveText).toHaveBeenLastCalledWith(
      'compliance-key-2026-12-18-SHA256abcdef.json',
      JSON.stringify(prepared.file, null, 2),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Record key' }));
    expect(await screen.findByText(/The compliance key is recorded/)).toBeTruthy();
    expect(keys.recordComplianceKey).toHaveBeenCalledWith('acct', prepared, {});
    // The owner's identity key vouches for the recorded key.
    expect(vouch.vouchForComplianceKey).toHaveBeenCalledWith('acct');
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('a copy counts once the owner confirms it is kept; a failed copy says so', async () => {
    await makeKey();
    clip.copy.mockResolvedValueOnce(false);
    fireEvent.click(screen.getByRole('button', { name: 'Copy key file' }));
    expect(
      await screen.findByText('The key file could not be copied to the clipboard.'),
    ).toBeTruthy();

    clip.copy.mockResolvedValueOnce(true);
    fireEvent.click(screen.getByRole('button', { name: 'Copy key file' }));
    const kept = await screen.findByRole('checkbox');
    expect(clip.copy).toHaveBeenLastCalledWith(expect.any(String), 120);
    const record = screen.getByRole('button', { name: 'Record key' }) as HTMLButtonElement;
    expect(record.disabled).toBe(true);
    fireEvent.click(kept);
    expect(record.disabled).toBe(false);

    // A failed recording keeps the dialog, and the file, for another try.
    keys.recordComplianceKey.mockRejectedValueOnce(new Error('backend down'));
    fireEvent.click(record);
    expect(await screen.findByText('backend down')).toBeTruthy();
    expect(screen.getByLabelText('Key file')).toBeTruthy();
  });
});

describe('the encryption mode', () => {
  it('offers compliance mode only with a key, and asks before any change', async () => {
    api.fetchEncryption.mockResolvedValue(data(false));
    const view = render(wrap(<EncryptionTab accountId="acct" />));
    const compliance = (await screen.findByRole('button', {
      name: /Mode 3/,
    })) as HTMLButtonElement;
    expect(compliance.disabled).toBe(true);
    view.unmount();

    api.fetchEncryption.mockResolvedValue(data(true));
    api.setEncryptionMode.mockResolvedValue(null);
    render(wrap(<EncryptionTab accountId="acct" />));
    fireEvent.click(await screen.findByRole('button', { name: /Mode 1/ }));
    expect(await screen.findByText(/New messages are stored readable by the service/)).toBeTruthy();
    expect(api.setEncryptionMode).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Switch mode' }));
    await waitFor(() => expect(api.setEncryptionMode).toHaveBeenCalledWith('acct', 'rls_only'));
  });
});
