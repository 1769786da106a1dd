import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { SessionAccessContext, type SessionAccess } from '../session/access';
import {
  complianceHealth,
  consoleDayBounds,
  csvSizeError,
  CSV_LIMIT_BYTES,
  filterMembers,
  isValidEmail,
  monitoringFigures,
  platformName,
  releaseSummary,
  timeLeftText,
  utcDayBounds,
  type DeviceKey,
  type Release,
} from './model';

const audit = vi.hoisted(() => ({ fetchAuditPage: vi.fn(), fetchAuditEventTypes: vi.fn() }));
vi.mock('./audit', async (original) => ({ ...(await original<object>()), ...audit }));
const api = vi.hoisted(() => ({
  fetchScimConfig: vi.fn(),
  rotateScimToken: vi.fn(),
}));
vi.mock('./api', async (original) => ({ ...(await original<object>()), ...api }));
const clip = vi.hoisted(() => ({ copy: vi.fn() }));
vi.mock('../lib/clipboard', () => ({ messageClipboard: clip }));

const { AuditLogView } = await import('./AuditLogView');
const { NO_AUDIT_ACCESS, presetBounds } = await import('./audit');
const { ScimTab, SCIM_TOKEN_SECONDS } = await import('./AccountTabs');
const { previewBulkInvite } = await import('./api');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

describe('time left until a grace deadline', () => {
  it.each([
    [26 * HOUR, '1d 2h remaining'],
    [90 * MINUTE, '1h 30m remaining'],
    [59_000, '0m remaining'],
    [HOUR, '1h 0m remaining'],
    [24 * HOUR - 1, '23h 59m remaining'],
    [0, 'Expired'],
    [-5 * MINUTE, 'Expired'],
  ])('%d ms → %s', (ms, text) => {
    expect(timeLeftText(ms)).toBe(text);
  });
});

describe('monitoring figures', () => {
  it.each([
    ['no rows', [], { totalRequests: 0, blockRate: '0.0%', avgLatencyMs: 0 }],
    [
      'rows summing to zero requests',
      [{ total_requests: 0, blocked_requests: 0, avg_latency_ms: 120 }],
      { totalRequests: 0, blockRate: '0.0%', avgLatencyMs: 120 },
    ],
    [
      'two days',
      [
        { total_requests: 412, blocked_requests: 7, avg_latency_ms: 830 },
        { total_requests: 389, blocked_requests: 4, avg_latency_ms: 791 },
      ],
      { totalRequests: 801, blockRate: '1.4%', avgLatencyMs: 811 },
    ],
  ])('%s', (_name, rows, figures) => {
    expect(monitoringFigures(rows)).toEqual(figures);
  });
});

describe('release summary', () => {
  const release = (patch: Partial<Release>): Release => ({
    id: patch.releaseVersion ?? 'r',
    releaseVersion: '1.0.0',
    releaseTag: null,
    releaseNotes: null,
    isCritical: false,
    criticalGraceExpiresAt: null,
    detectedAt: '2026-12-01T00:00:00Z',
    status: 'pending',
    approvedBy: null,
    approvedAt: null,
    rejectedBy: null,
    rejectedAt: null,
    rejectionReason: null,
    ...patch,
  });

  it('takes the newest approved version and the first critical deadline', () => {
    expect(
      releaseSummary([
        release({ releaseVersion: '2.1.0', isCritical: true }),
        release({
          releaseVersion: '2.0.1',
          isCritical: true,
          criticalGraceExpiresAt: '2026-12-20T00:00:00Z',
        }),
        release({ releaseVersion: '2.0.0', status: 'approved' }),
        release({ releaseVersion: '1.9.0', status: 'approved' }),
        release({ releaseVersion: '1.8.0', status: 'rejected', isCritical: true }),
      ]),
    ).toEqual({
      currentVersion: '2.0.0',
      pendingCount: 2,
      criticalPending: true,
      graceDeadline: '2026-12-20T00:00:00Z',
    });
  });

  it('has nothing approved and nothing critical without such releases', () => {
    expect(releaseSummary([release({ status: 'rejected', isCritical: true })])).toEqual({
      currentVersion: 'None approved',
      pendingCount: 0,
      criticalPending: false,
      graceDeadline: null,
    });
  });
});

describe('input checks', () => {
  it.each([
    ['ann@acme.example', true],
    ['a@b.c', true],
    ['ann@acme', false],
    ['@acme.example', false],
    ['ann acme@x.example', false],
    ['ann@@acme.example', false],
    ['', false],
  ])('address %j valid: %s', (address, valid) => {
    expect(isValidEmail(address)).toBe(valid);
  });

  it('accepts a CSV of exactly 1 MiB and refuses one byte more', () => {
    expect(csvSizeError(CSV_LIMIT_BYTES)).toBeNull();
    expect(csvSizeError(CSV_LIMIT_BYTES + 1)).toBe('CSV file exceeds 1 MB limit');
  });

  it('refuses an oversized CSV, or any without a token, before any request', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const file = new File([new Uint8Array(CSV_LIMIT_BYTES + 1)], 'big.csv', { type: 'text/csv' });
    await expect(previewBulkInvite('acct', file)).rejects.toThrow('CSV file exceeds 1 MB limit');
    // Within the limit but signed out: refused before the slug is looked up.
    const small = new File(['email\n'], 'one.csv', { type: 'text/csv' });
    await expect(previewBulkInvite('acct', small)).rejects.toThrow('Not authenticated');
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it.each([
    ['linux', 'Linux'],
    ['macos', 'macOS'],
    ['windows', 'Windows'],
    ['freebsd', 'freebsd'],
  ])('platform %s is recorded as %s', (platform, name) => {
    expect(platformName(platform)).toBe(name);
  });
});

describe('audit date bounds', () => {
  it('the audit-log view takes whole UTC days', () => {
    expect(utcDayBounds('2026-12-01', '2026-12-02')).toEqual({
      from: '2026-12-01T00:00:00.000Z',
      to: '2026-12-02T23:59:59.999Z',
    });
    expect(utcDayBounds('', '')).toEqual({ from: undefined, to: undefined });
  });

  it('the console ends its day at 23:59:59 local time', () => {
    const { from, to } = consoleDayBounds('2026-12-01', '2026-12-02');
    expect(from).toBe('2026-12-01T00:00:00.000Z');
    expect(to).toBe(new Date(2026, 11, 2, 23, 59, 59).toISOString());
  });
});

describe('compliance key health', () => {
  const key = (deviceId: string, lastSeenAt: string | null): DeviceKey => ({
    id: deviceId,
    userId: 'u',
    deviceId,
    fingerprint: 'f',
    platform: null,
    createdAt: '2026-01-01T00:00:00Z',
    lastSeenAt,
    revokedAt: null,
  });
  const now = Date.parse('2026-12-31T00:00:00Z');

  it.each([
    ['seen 719 h ago', [key('__compliance__', new Date(now - 719 * HOUR).toISOString())], 'active'],
    [
      'seen 721 h ago',
      [key('__compliance__', new Date(now - 721 * HOUR).toISOString())],
      'warning',
    ],
    ['never seen', [key('__compliance__', null)], 'warning'],
    ['only an ordinary device seen', [key('laptop', new Date(now).toISOString())], 'warning'],
  ])('%s', (_name, keys, health) => {
    expect(complianceHealth(keys, now)).toBe(health);
  });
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

describe('the audit-log view', () => {
  const entry = (id: string, description: string) => ({
    id,
    eventType: 'member.role_changed',
    userId: 'u',
    userName: 'Mia Member',
    userEmail: 'mia@acme.example',
    resourceType: 'member',
    resourceId: null,
    description,
    createdAt: '2026-12-01T10:00:00Z',
  });

  it('shows who acted, waits for typing to pause, and pages on with Load more', async () => {
    audit.fetchAuditEventTypes.mockResolvedValue(['member.role_changed']);
    audit.fetchAuditPage.mockImplementation(async (_a: string, q: { search: string }, after) =>
      after
        ? { entries: [entry('2', 'older')], next: null }
        : { entries: [entry('1', `newest:${q.search}`)], next: { time: 't', id: '1' } },
    );
    render(wrap(<AuditLogView />));
    expect(await screen.findByText('newest:')).toBeTruthy();
    expect(screen.getByText('mia@acme.example')).toBeTruthy();
    expect(
      screen.getByText('Showing the newest 1 entries; more match these filters.'),
    ).toBeTruthy();

    const field = screen.getByPlaceholderText('Event, description, member…');
    for (const text of ['0', '00', '000000']) fireEvent.change(field, { target: { value: text } });
    expect(await screen.findByText('newest:000000')).toBeTruthy();
    const searches = audit.fetchAuditPage.mock.calls.map(
      (c) => (c[1] as { search: string }).search,
    );
    expect(searches).toEqual(['', '000000']);

    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    expect(await screen.findByText('older')).toBeTruthy();
    expect(audit.fetchAuditPage).toHaveBeenLastCalledWith(
      'acct',
      expect.objectContaining({ search: '000000' }),
      { time: 't', id: '1' },
    );
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });

  it('tells a member without access so, instead of an empty log', async () => {
    const denied = Object.assign(new Error(NO_AUDIT_ACCESS), { code: '42501' });
    audit.fetchAuditEventTypes.mockRejectedValue(denied);
    audit.fetchAuditPage.mockRejectedValue(denied);
    render(wrap(<AuditLogView />));
    expect(await screen.findByText("You don't have access to the audit log")).toBeTruthy();
    expect(screen.queryByRole('table')).toBeNull();
  });
});

describe('the SCIM token', () => {
  beforeEach(() => {
    api.fetchScimConfig.mockResolvedValue({
      endpointUrl: 'https://scim.example/v2',
      enabled: true,
      createdAt: null,
      updatedAt: null,
    });
    api.rotateScimToken.mockResolvedValue('scim_secret_value');
  });

  async function rotate() {
    const view = render(wrap(<ScimTab accountId="acct" />));
    fireEvent.click(await screen.findByRole('button', { name: 'Rotate token' }));
    // Asked first: the current token stops working.
    expect(await screen.findByText(/The current token stops working at once/)).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Rotate token' }).at(-1)!);
    expect(await screen.findByText('scim_secret_value')).toBeTruthy();
    return view;
  }

  it('counts down and is dropped at 0 even when never copied', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    await rotate();
    expect(screen.getByText(/Auto-clearing in 60s\./)).toBeTruthy();
    // The countdown starts once the shown token's effects have run, which
    // may be after its text is on screen.
    await vi.waitFor(() => expect(vi.getTimerCount()).toBe(1));
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(screen.getByText(/Auto-clearing in 59s\./)).toBeTruthy();
    act(() => {
      vi.advanceTimersByTime((SCIM_TOKEN_SECONDS - 1) * 1000);
    });
    expect(screen.queryByText('scim_secret_value')).toBeNull();
    expect(screen.queryByText(/Auto-clearing/)).toBeNull();
  });

  it('is hidden as soon as it is copied, with retention in the clipboard', async () => {
    clip.copy.mockResolvedValue(true);
    await rotate();
    const copy = screen.getAllByRole('button', { name: 'Copy' }).at(-1)!;
    fireEvent.click(copy);
    expect(
      await screen.findByText('Token copied and cleared. Rotate again to reveal a new token.'),
    ).toBeTruthy();
    expect(screen.queryByText('scim_secret_value')).toBeNull();
    expect(clip.copy).toHaveBeenCalledWith('scim_secret_value', 300);
  });

  it('is gone when the tab is left and opened again', async () => {
    const view = await rotate();
    view.unmount();
    render(wrap(<ScimTab accountId="acct" />));
    await screen.findByRole('button', { name: 'Rotate token' });
    expect(screen.queryByText('scim_secret_value')).toBeNull();
  });
});

describe('filtering members', () => {
  const members = [
    { userId: 'a1', role: 'owner', suspended: false },
    { userId: 'b2', role: 'member', suspended: false },
    { userId: 'c3', role: 'viewer', suspended: true },
  ];
  const texts: Record<string, string[]> = {
    a1: ['Olivia Owner', 'olivia@acme.example'],
    b2: ['Zoë Member', 'zoe@acme.example'],
    c3: ['Victor', 'victor@acme.example'],
  };
  it.each([
    ['nothing', { text: '', role: '' }, ['a1', 'b2', 'c3']],
    ['a name, any case and accent', { text: 'zoe', role: '' }, ['b2']],
    ['two words of one member', { text: 'olivia acme', role: '' }, ['a1']],
    ['an address', { text: 'victor@', role: '' }, ['c3']],
    ['an id', { text: 'b2', role: '' }, ['b2']],
    ['a role', { text: '', role: 'owner' }, ['a1']],
    ['the suspended', { text: '', role: 'suspended' }, ['c3']],
    ['a role and a text that miss each other', { text: 'zoe', role: 'owner' }, []],
  ])('%s', (_name, filter, ids) => {
    expect(filterMembers(members, filter, (m) => texts[m.userId]!).map((m) => m.userId)).toEqual(
      ids,
    );
  });
});

describe('audit period presets', () => {
  const now = new Date(2026, 11, 18, 15, 30).getTime();
  const days = { from: '2026-12-01', to: '2026-12-02' };
  it.each([
    ['all', {}],
    ['today', { from: new Date(2026, 11, 18).toISOString() }],
    ['7d', { from: new Date(now - 7 * 24 * HOUR).toISOString() }],
    ['30d', { from: new Date(now - 30 * 24 * HOUR).toISOString() }],
    ['custom', utcDayBounds(days.from, days.to)],
  ] as const)('%s', (preset, bounds) => {
    expect(presetBounds(preset, days, now, utcDayBounds)).toEqual(bounds);
  });
});
