// Notifications and the user's preferences for them: the account's stored
// notifications as the views show them, the nine preference types with their
// modes, the do-not-disturb window, and the rows a save writes.

export interface AppNotification {
  id: string;
  /** "info", "warning", "error" or any other text. */
  type: string;
  body: string;
  link: string | null;
  dismissed: boolean;
  createdAt: string;
  expiresAt: string | null;
}

export interface NotificationRow {
  id: string;
  type: string | null;
  body: string | null;
  link: string | null;
  dismissed: boolean | null;
  created_at: string;
  expires_at: string | null;
}

export function toNotification(row: NotificationRow): AppNotification {
  return {
    id: row.id,
    type: row.type || 'info',
    body: row.body ?? '',
    link: row.link ?? null,
    dismissed: !!row.dismissed,
    createdAt: row.created_at,
    expiresAt: row.expires_at,
  };
}

export type PrefMode = 'on' | 'silent' | 'off';

export const PREF_TYPES = [
  { type: 'mention', label: 'Mentions' },
  { type: 'direct_message', label: 'Direct messages' },
  { type: 'gateway_alert', label: 'Gateway alerts' },
  { type: 'inspection_block', label: 'Inspection blocks' },
  { type: 'taint_verdict', label: 'Taint verdicts' },
  { type: 'admin_event', label: 'Admin events' },
  { type: 'app_update', label: 'App updates' },
  { type: 'admin_update', label: 'Admin update notifications' },
  { type: 'critical_update', label: 'Critical update alerts' },
] as const;

export type PrefType = (typeof PREF_TYPES)[number]['type'];

export const PREF_MODES: { mode: PrefMode; label: string }[] = [
  { mode: 'on', label: 'On' },
  { mode: 'silent', label: 'Silent (badge only)' },
  { mode: 'off', label: 'Off' },
];

export interface PrefRow {
  type?: string;
  enabled: boolean | null;
  silent: boolean | null;
  dnd_start: string | null;
  dnd_end: string | null;
}

/** A type without a row: on, with sound, no window. */
export const DEFAULT_PREF: PrefRow = {
  enabled: true,
  silent: false,
  dnd_start: null,
  dnd_end: null,
};
export const DEFAULT_WINDOW = { start: '22:00', end: '07:00' };

export function modeOf(row: Pick<PrefRow, 'enabled' | 'silent'>): PrefMode {
  if (row.silent) return 'silent';
  return row.enabled === false ? 'off' : 'on';
}

export function flagsOf(mode: PrefMode): { enabled: boolean; silent: boolean } {
  return { enabled: mode !== 'off', silent: mode === 'silent' };
}

/** Minutes since midnight of "HH:MM"; missing or unreadable parts count as 0. */
function minutesOf(time: string): number {
  const [h, m] = time.split(':');
  const part = (s: string | undefined) => {
    const n = Number.parseInt(s ?? '', 10);
    return Number.isNaN(n) ? 0 : n;
  };
  return part(h) * 60 + part(m);
}

/**
 * Whether `now` lies in the window from `start` to `end`, both ends
 * included; a window whose start is after its end runs overnight.
 */
export function inQuietHours(now: Date, start: string, end: string): boolean {
  const t = now.getHours() * 60 + now.getMinutes();
  const s = minutesOf(start);
  const e = minutesOf(end);
  return s <= e ? t >= s && t <= e : t >= s || t <= e;
}

export interface PrefsDraft {
  modes: Record<PrefType, PrefMode>;
  schedule: boolean;
  start: string;
  end: string;
}

export function defaultDraft(): PrefsDraft {
  return {
    modes: Object.fromEntries(PREF_TYPES.map((p) => [p.type, 'on'])) as Record<PrefType, PrefMode>,
    schedule: false,
    ...DEFAULT_WINDOW,
  };
}

/** The editor's state from the stored rows (the defaults where none). */
export function draftFromRows(rows: readonly PrefRow[]): PrefsDraft {
  const draft = defaultDraft();
  const windowed = rows.find((r) => r.dnd_start);
  if (windowed) {
    draft.schedule = true;
    draft.start = windowed.dnd_start!;
    draft.end = windowed.dnd_end ?? DEFAULT_WINDOW.end;
  }
  for (const row of rows) {
    const known = PREF_TYPES.find((p) => p.type === row.type);
    if (known) draft.modes[known.type] = modeOf(row);
  }
  return draft;
}

/** One row per type for `userId`; the window on every row, or on none. */
export function rowsFromDraft(userId: string, draft: PrefsDraft) {
  return PREF_TYPES.map(({ type }) => ({
    user_id: userId,
    type,
    ...flagsOf(draft.modes[type]),
    dnd_start: draft.schedule ? draft.start : null,
    dnd_end: draft.schedule ? draft.end : null,
  }));
}

/**
 * What a notification's "View details" opens: a web page in the browser, a
 * place in this app, or nothing for any other link.
 */
export type LinkTarget = { kind: 'web'; url: string } | { kind: 'app'; url: string } | null;

export function linkTarget(link: string | null, appScheme: string): LinkTarget {
  if (!link) return null;
  const text = link.trim();
  if (/^https?:\/\//i.test(text)) return { kind: 'web', url: text };
  if (text.toLowerCase().startsWith(`${appScheme.toLowerCase()}://`))
    return { kind: 'app', url: text };
  return null;
}
