import { describe, expect, it } from 'vitest';

import {
  draftFromRows,
  inQuietHours,
  linkTarget,
  modeOf,
  rowsFromDraft,
  toNotification,
  type PrefRow,
} from './model';

const at = (hm: string) => new Date(`2026-12-16T${hm}:00`);

describe('the do-not-disturb window', () => {
  it.each([
    ['22:00', '07:00', '23:30', true],
    ['22:00', '07:00', '06:59', true],
    ['22:00', '07:00', '07:00', true],
    ['22:00', '07:00', '07:01', false],
    ['22:00', '07:00', '21:59', false],
    ['22:00', '07:00', '22:00', true],
    ['09:00', '09:00', '09:00', true],
    ['09:00', '09:00', '09:01', false],
    ['09:00', '09:00', '08:59', false],
    ['09:00', '17:00', '12:00', true],
    ['09:00', '17:00', '17:01', false],
    // Missing parts count as 0: "9" is 09:00.
    ['9', '17:00', '09:00', true],
  ])('%s–%s at %s: %s', (start, end, now, quiet) => {
    expect(inQuietHours(at(now), start, end)).toBe(quiet);
  });
});

describe('preferences', () => {
  const row = (type: string, over: Partial<PrefRow> = {}): PrefRow => ({
    type,
    enabled: true,
    silent: false,
    dnd_start: null,
    dnd_end: null,
    ...over,
  });

  it('maps rows to modes, silent before enabled', () => {
    expect(modeOf({ enabled: true, silent: false })).toBe('on');
    expect(modeOf({ enabled: true, silent: true })).toBe('silent');
    expect(modeOf({ enabled: false, silent: true })).toBe('silent');
    expect(modeOf({ enabled: false, silent: false })).toBe('off');
  });

  it('loads the editor from the rows, with the defaults for the rest', () => {
    const draft = draftFromRows([
      row('mention', { enabled: false }),
      row('direct_message', { silent: true, dnd_start: '23:00', dnd_end: null }),
      row('not_a_type', { enabled: false }),
    ]);
    expect(draft.modes.mention).toBe('off');
    expect(draft.modes.direct_message).toBe('silent');
    expect(draft.modes.gateway_alert).toBe('on');
    expect(draft).toMatchObject({ schedule: true, start: '23:00', end: '07:00' });
    expect(draftFromRows([])).toMatchObject({ schedule: false, start: '22:00', end: '07:00' });
  });

  it('saves one row per type, with the window on every row or on none', () => {
    const draft = draftFromRows([row('mention', { dnd_start: '21:00', dnd_end: '06:00' })]);
    draft.modes.taint_verdict = 'silent';
    const windowed = rowsFromDraft('u1', draft);
    expect(windowed).toHaveLength(9);
    expect(windowed.every((r) => r.dnd_start === '21:00' && r.dnd_end === '06:00')).toBe(true);
    expect(windowed.find((r) => r.type === 'taint_verdict')).toMatchObject({
      user_id: 'u1',
      enabled: true,
      silent: true,
    });

    const unticked = rowsFromDraft('u1', { ...draft, schedule: false });
    expect(unticked.every((r) => r.dnd_start === null && r.dnd_end === null)).toBe(true);
  });
});

describe('notifications', () => {
  it('fills absent fields', () => {
    expect(
      toNotification({
        id: 'n1',
        type: null,
        body: null,
        link: null,
        dismissed: null,
        created_at: '2026-12-16T09:00:00Z',
        expires_at: null,
      }),
    ).toMatchObject({ type: 'info', body: '', dismissed: false });
  });

  it.each([
    ['https://example.com/a', { kind: 'web', url: 'https://example.com/a' }],
    ['HTTP://example.com', { kind: 'web', url: 'HTTP://example.com' }],
    [
      'com.brindlecot.desktop://admin?tab=audit',
      { kind: 'app', url: 'com.brindlecot.desktop://admin?tab=audit' },
    ],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['other.app://x', null],
    [null, null],
  ])('a link %s opens %j', (link, target) => {
    expect(linkTarget(link, 'com.brindlecot.desktop')).toEqual(target);
  });
});
