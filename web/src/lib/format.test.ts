import { describe, expect, it } from 'vitest';

import {
  formatCount,
  formatDate,
  formatDateTime,
  formatDateTimeSeconds,
  formatSize,
  formatTime,
  formatTimeSeconds,
} from './format';

// Local times, so the table holds in any time zone.
const morning = new Date(2026, 11, 5, 9, 4, 7);
const evening = new Date(2026, 0, 31, 23, 59, 0);

describe('date forms', () => {
  const cases: [string, (v: Date) => string, Date, string][] = [
    ['date', formatDate, morning, '05/12/2026'],
    ['date and time', formatDateTime, morning, '05/12/2026 09:04'],
    ['with seconds', formatDateTimeSeconds, morning, '05/12/2026 09:04:07'],
    ['time', formatTime, evening, '23:59'],
    ['time with seconds', formatTimeSeconds, morning, '09:04:07'],
  ];
  it.each(cases)('%s', (_name, format, value, text) => {
    expect(format(value)).toBe(text);
    expect(format(value.toISOString() as unknown as Date)).toBe(text);
    expect(format(value.getTime() as unknown as Date)).toBe(text);
  });

  it('shows unreadable values as themselves and absent ones as the fallback', () => {
    expect(formatDate('not a date')).toBe('not a date');
    expect(formatDateTime(null)).toBe('');
    expect(formatDateTime(undefined, 'never')).toBe('never');
    expect(formatDateTime('', 'never')).toBe('never');
  });
});

describe('sizes and counts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5.25 * 1048576, '5.3 MB'],
    [-1, '—'],
    [Number.NaN, '—'],
  ])('size %s is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [-45000, '-45,000'],
    [12.6, '13'],
  ])('count %s is %s', (n, text) => expect(formatCount(n)).toBe(text));
});
