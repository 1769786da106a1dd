// The account's audit log as the console reads it: a page at a time,
// newest first, with who acted; the event types it holds; and the export
// of everything a filter passes as CSV, page by page into a file.

import * as v from 'valibot';

import { backend, BackendError, throwIfError } from '../backend/client';
import { maybeText, parseRows, text } from '../backend/rows';
import { writeCsv, type TextSink } from '../lib/csv';

export const AUDIT_PAGE = 100;
export const EXPORT_PAGE = 1000;
export const MAX_AUDIT_SEARCH = 200;
export const NO_AUDIT_ACCESS = "You don't have access to the audit log";

export interface AuditRecord {
  id: string;
  eventType: string;
  userId: string | null;
  userName: string;
  userEmail: string;
  resourceType: string | null;
  resourceId: string | null;
  description: string;
  createdAt: string;
}

export interface AuditQuery {
  eventType: string;
  userId: string;
  search: string;
  from?: string;
  to?: string;
}

/** Where the next page starts: after this entry. */
export interface AuditCursor {
  time: string;
  id: string;
}

export interface AuditPage {
  entries: AuditRecord[];
  /** The next page's start, or null when this was the last. */
  next: AuditCursor | null;
}

const RecordSchema = v.pipe(
  v.object({
    id: text,
    event_type: text,
    user_id: maybeText,
    user_name: text,
    user_email: text,
    resource_type: maybeText,
    resource_id: maybeText,
    description: text,
    created_at: text,
  }),
  v.transform((r): AuditRecord => ({
    id: r.id,
    eventType: r.event_type,
    userId: r.user_id,
    userName: r.user_name,
    userEmail: r.user_email,
    resourceType: r.resource_type,
    resourceId: r.resource_id,
    description: r.description,
    createdAt: r.created_at,
  })),
);

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** Why the query cannot be asked as it stands, or null. */
export function auditQueryError(q: AuditQuery): string | null {
  if (q.search.length > MAX_AUDIT_SEARCH)
    return `The search can be at most ${MAX_AUDIT_SEARCH} characters.`;
  if (q.userId && !UUID.test(q.userId)) return 'Choose a member from the list.';
  if (q.from && q.to && q.from > q.to) return 'The start date is after the end date.';
  return null;
}

function accessError(error: { message: string; code?: string } | null): void {
  if (error && String(error.code) === '42501') throw new BackendError(NO_AUDIT_ACCESS, '42501');
  throwIfError(error);
}

export async function fetchAuditPage(
  accountId: string,
  q: AuditQuery,
  after: AuditCursor | null = null,
  limit = AUDIT_PAGE,
): Promise<AuditPage> {
  const invalid = auditQueryError(q);
  if (invalid) throw new Error(invalid);
  const { data, error } = await backend().rpc('desktop_audit_log', {
    p_account_id: accountId,
    p_event_type: q.eventType || null,
    p_user_id: q.userId || null,
    p_search: q.search.trim() || null,
    p_from: q.from ?? null,
    p_to: q.to ?? null,
    p_before_time: after?.time ?? null,
    p_before_id: after?.id ?? null,
    // One more than shown says whether there is a next page.
    p_limit: limit + 1,
  });
  accessError(error);
  const rows = parseRows(RecordSchema, data, 'an audit entry');
  const entries = rows.slice(0, limit);
  const last = entries[entries.length - 1];
  return {
    entries,
    next: rows.length > limit && last ? { time: last.createdAt, id: last.id } : null,
  };
}

export async function fetchAuditEventTypes(accountId: string): Promise<string[]> {
  const { data, error } = await backend().rpc('desktop_audit_event_types', {
    p_account_id: accountId,
  });
  accessError(error);
  return parseRows(v.object({ event_type: text }), data, 'an event type').map((r) => r.event_type);
}

export const AUDIT_CSV_HEADER = [
  'Time',
  'Event',
  'Member',
  'E-mail',
  'Member id',
  'Resource type',
  'Resource id',
  'Description',
] as const;

export const auditCsvRecord = (e: AuditRecord) => [
  e.createdAt,
  e.eventType,
  e.userName,
  e.userEmail,
  e.userId,
  e.resourceType,
  e.resourceId,
  e.description,
];

/**
 * Writes every entry the query passes, page by page, into `sink`; returns
 * how many. `onProgress` hears the count after each page.
 */
export async function exportAuditCsv(
  accountId: string,
  q: AuditQuery,
  sink: TextSink,
  onProgress: (written: number) => void = () => {},
  fetchPage: typeof fetchAuditPage = fetchAuditPage,
): Promise<number> {
  let cursor: AuditCursor | null = null;
  let done = false;
  let seen = 0;
  return writeCsv(sink, AUDIT_CSV_HEADER, auditCsvRecord, async () => {
    if (done) return null;
    const page = await fetchPage(accountId, q, cursor, EXPORT_PAGE);
    cursor = page.next;
    done = !page.next;
    seen += page.entries.length;
    onProgress(seen);
    return page.entries;
  });
}

export type AuditPreset = 'all' | 'today' | '7d' | '30d' | 'custom';

export const AUDIT_PRESETS: { preset: AuditPreset; label: string }[] = [
  { preset: 'all', label: 'All time' },
  { preset: 'today', label: 'Today' },
  { preset: '7d', label: 'Last 7 days' },
  { preset: '30d', label: 'Last 30 days' },
  { preset: 'custom', label: 'Custom range' },
];

const DAY_MS = 24 * 3600 * 1000;

/**
 * The time bounds of a preset at `now`: today from local midnight, the
 * last N days back from now; a custom range is the two days' bounds as
 * `dayBounds` draws them.
 */
export function presetBounds(
  preset: AuditPreset,
  days: { from: string; to: string },
  now: number,
  dayBounds: (from: string, to: string) => { from?: string; to?: string },
): { from?: string; to?: string } {
  switch (preset) {
    case 'today': {
      const midnight = new Date(now);
      midnight.setHours(0, 0, 0, 0);
      return { from: midnight.toISOString() };
    }
    case '7d':
      return { from: new Date(now - 7 * DAY_MS).toISOString() };
    case '30d':
      return { from: new Date(now - 30 * DAY_MS).toISOString() };
    case 'custom':
      return dayBounds(days.from, days.to);
    default:
      return {};
  }
}
