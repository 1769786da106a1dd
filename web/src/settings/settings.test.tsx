import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setIpc } from '../bridge';
import { CommandError, createFakeBridge, type FakeBridge } from '../bridge/fake';
import { updater } from '../bridge/desktop';
import { UpdateBanner } from '../shell/UpdateBanner';
import { CredentialsSection, MASK, type CredentialDef } from './Credentials';
import { SessionAccessContext, type SessionAccess } from '../session/access';
import { AccountSection } from './SettingsView';
import { openLocalCopy } from '../data/localCopy';
import { LocalCopySection } from './LocalCopy';

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

afterEach(cleanup);

describe('credentials', () => {
  function credential(read: () => Promise<string | null>, write = vi.fn(async () => null)) {
    return { label: 'Token', read, write, remove: vi.fn(async () => null) } satisfies CredentialDef;
  }
  const state = () => screen.getByText(/••••••••|Not set/).textContent;

  it.each([
    ['set', () => Promise.resolve('sk-secret'), MASK],
    ['not set', () => Promise.resolve(null), 'Not set'],
    ['unreadable', () => Promise.reject(new Error('keychain locked')), 'Not set'],
  ])('a credential that is %s shows %s and never its value', async (_, read, shown) => {
    render(<CredentialsSection credentials={[credential(read)]} />);
    await settle();
    expect(state()).toBe(shown);
    expect(document.body.textContent).not.toContain('sk-secret');
  });

  it('saves the trimmed text and closes the field', async () => {
    const c = credential(() => Promise.resolve(null));
    render(<CredentialsSection credentials={[c]} />);
    await settle();
    fireEvent.click(screen.getByText('Set'));
    const field = screen.getByPlaceholderText('Paste token…');
    expect(document.activeElement).toBe(field);
    expect(screen.getByText('Save')).toHaveProperty('disabled', true);
    fireEvent.change(field, { target: { value: '  new-token \n' } });
    fireEvent.click(screen.getByText('Save'));
    await settle();
    expect(c.write).toHaveBeenCalledWith('new-token');
    expect(screen.queryByPlaceholderText('Paste token…')).toBeNull();
    expect(state()).toBe(MASK);
  });

  it('keeps the field open and says why when the write fails', async () => {
    const c = credential(
      () => Promise.resolve(null),
      vi.fn(() => Promise.reject({ kind: 'keychain', message: 'no keyring' })),
    );
    render(<CredentialsSection credentials={[c]} />);
    await settle();
    fireEvent.click(screen.getByText('Set'));
    fireEvent.change(screen.getByPlaceholderText('Paste token…'), { target: { value: 'tok' } });
    fireEvent.click(screen.getByText('Save'));
    await settle();
    expect(screen.getByPlaceholderText('Paste token…')).toHaveProperty('value', 'tok');
    expect(state()).toBe('Not set');
    expect(screen.getByRole('alert').textContent).toBe(
      'The credential was not saved: keychain: no keyring',
    );
  });

  it('removes a set credential', async () => {
    const c = credential(() => Promise.resolve('x'));
    render(<CredentialsSection credentials={[c]} />);
    await settle();
    fireEvent.click(screen.getByText('Remove'));
    // Asked first.
    expect(screen.getByText(/deleted from this device’s keychain/)).toBeTruthy();
    expect(c.remove).not.toHaveBeenCalled();
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' }).at(-1)!);
    await settle();
    expect(c.remove).toHaveBeenCalled();
    expect(state()).toBe('Not set');
  });
});

describe('the update banner', () => {
  let bridge: FakeBridge;
  const update = { version: '1.9.8', currentVersion: '1.9.7', date: '', body: '' };
  const install = (onProgress: Parameters<typeof updater.downloadAndInstall>[0]) =>
    updater.downloadAndInstall(onProgress, { version: '1.9.8' });
  beforeEach(() => {
    bridge = createFakeBridge();
    setIpc(bridge.ipc);
    bridge.handle('shell:restart', () => null);
  });

  it('shows the download as it comes and restarts once installed', async () => {
    let finish: (v: unknown) => void = () => undefined;
    bridge.handle('shell:update_install', (args, send) => {
      send(args.onProgress, { received: 0, total: 2 * 1024 * 1024 });
      send(args.onProgress, { received: 1024 * 1024, total: 2 * 1024 * 1024 });
      return new Promise((r) => (finish = r));
    });
    render(<UpdateBanner update={update} install={install} />);
    fireEvent.click(screen.getByText('Download & restart'));
    await settle();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    expect(screen.getByText('1.0 MB of 2.0 MB')).toBeTruthy();
    finish(update);
    await settle();
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toContain('shell:restart');
  });

  it('installs only the release offered, and unfolds its notes', async () => {
    bridge.handle('shell:update_install', () => new Promise(() => undefined));
    render(
      <UpdateBanner
        update={{ ...update, body: '## 1.9.8\n\n- **Faster** start-up' }}
        install={install}
      />,
    );
    expect(screen.queryByText('Faster')).toBeNull();
    fireEvent.click(screen.getByText('What’s new'));
    expect(screen.getByText('Faster')).toBeTruthy();
    fireEvent.click(screen.getByText('Download & restart'));
    await settle();
    expect(bridge.calls.find((c) => c.cmd === 'shell:update_install')?.args).toMatchObject({
      version: '1.9.8',
    });
  });

  it('says why a download failed and offers it again; a cancel just offers it again', async () => {
    bridge.handle('shell:update_install', () => {
      throw new CommandError('the update was refused: the signature was made with another key');
    });
    render(<UpdateBanner update={update} install={install} />);
    fireEvent.click(screen.getByText('Download & restart'));
    await settle();
    expect(screen.getByRole('status').textContent).toContain(
      'Download failed: the update was refused: the signature was made with another key',
    );
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('shell:restart');

    bridge.handle('shell:update_cancel', () => null);
    bridge.handle('shell:update_install', () => new Promise(() => undefined));
    fireEvent.click(screen.getByText('Download & restart'));
    await settle();
    fireEvent.click(screen.getByText('Cancel'));
    expect(bridge.calls.map((c) => c.cmd)).toContain('shell:update_cancel');
  });
});

describe('the account section', () => {
  it("shows the member's role in the active account, not the token's", () => {
    const access = {
      accountId: 'acct',
      role: 'manager',
      user: { id: 'u1', email: 'jo@example.test', tokenRole: 'authenticated' },
    } as unknown as SessionAccess;
    render(
      <SessionAccessContext value={access}>
        <AccountSection />
      </SessionAccessContext>,
    );
    const role = screen.getByText('Role').nextElementSibling;
    expect(role?.textContent).toBe('manager');
    expect(document.body.textContent).not.toContain('authenticated');
  });
});

describe('what this device keeps of the messages', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = createFakeBridge();
    setIpc(bridge.ipc);
  });
  async function renderKept(change: (retention: string) => unknown) {
    bridge.handle('local_copy_wipe', () => ({ removed: 0 }));
    bridge.handle('local_copy_settings', (a) => {
      const args = a.args as { retention?: string };
      return args.retention
        ? change(args.retention)
        : { retention: '90_days', owner_changed: false };
    });
    await openLocalCopy('me', ['acc']);
    render(
      <QueryClientProvider client={new QueryClient()}>
        <LocalCopySection />
      </QueryClientProvider>,
    );
    // The stored setting is read through the bridge; on a busy machine that takes more than a tick.
    await waitFor(() =>
      expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('90_days'),
    );
  }

  it('shows the setting, changes it and says so', async () => {
    await renderKept((retention) => ({ retention, owner_changed: false }));
    const select = screen.getByRole('combobox');
    expect((select as HTMLSelectElement).value).toBe('90_days');
    fireEvent.change(select, { target: { value: 'none' } });
    await settle();
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'local_copy_settings',
      args: { args: { retention: 'none' } },
    });
    expect((select as HTMLSelectElement).value).toBe('none');
    expect(screen.getByRole('status').textContent).toBe('Saved');
    expect(screen.getByText(/search covers only what the server can search/)).toBeTruthy();
  });

  it('keeps the setting as it was and says why when the change fails', async () => {
    await renderKept(() => {
      throw new CommandError({ kind: 'disabled', message: 'The outbox is not available' });
    });
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'all' } });
    await settle();
    expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('90_days');
    expect(screen.getByRole('alert').textContent).toBe(
      'The setting was not changed: The outbox is not available',
    );
  });
});
