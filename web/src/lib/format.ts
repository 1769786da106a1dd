// The forms in which the client shows dates, sizes and counts. Dates read
// day/month/year with a 24-hour clock in the user's local time zone.

type DateInput = string | number | Date | null | undefined;

function toDate(value: DateInput): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

const two = (n: number) => String(n).padStart(2, '0');

function parts(d: Date) {
  return {
    date: `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`,
    hm: `${two(d.getHours())}:${two(d.getMinutes())}`,
    s: two(d.getSeconds()),
  };
}

/**
 * Each form takes an ISO text, Unix milliseconds or a Date. An absent or
 * unreadable value gives `fallback` (the input's own text when it had one),
 * so a bad timestamp shows as itself rather than "Invalid Date".
 */
function formatter(shape: (p: ReturnType<typeof parts>) => string) {
  return (value: DateInput, fallback?: string): string => {
    const d = toDate(value);
    if (!d) return fallback ?? (typeof value === 'string' ? value : '');
    return shape(parts(d));
  };
}

/** "15/12/2026" */
export const formatDate = formatter((p) => p.date);
/** "15/12/2026 09:05" */
export const formatDateTime = formatter((p) => `${p.date} ${p.hm}`);
/** "15/12/2026 09:05:07" */
export const formatDateTimeSeconds = formatter((p) => `${p.date} ${p.hm}:${p.s}`);
/** "09:05" */
export const formatTime = formatter((p) => p.hm);
/** "09:05:07" */
export const formatTimeSeconds = formatter((p) => `${p.hm}:${p.s}`);

/** The local calendar day of a time ("2026-12-17"); null when it is not one. */
export function localDay(value: DateInput): string | null {
  const d = toDate(value);
  return d ? `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}` : null;
}

const KIB = 1024;
const MIB = 1024 * 1024;

/** "512 B", "1.5 KB", "2.0 MB" (binary multiples, one decimal). */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < KIB) return `${Math.round(bytes)} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

/** "1,234,567": whole numbers with thousands separators. */
export function formatCount(n: number): string {
  if (!Number.isFinite(n)) return '—';
  const sign = n < 0 ? '-' : '';
  return sign + String(Math.round(Math.abs(n))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}
