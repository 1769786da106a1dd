import { describe, expect, it } from 'vitest';

import { exportAuditCsv, type AuditPage, type AuditRecord } from '../admin/audit';
import { csvField, csvRecord, writeCsv } from './csv';

describe('a CSV field', () => {
  it.each([
    ['plain', 'plain'],
    ['a, b', '"a, b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\r\nlf', '"cr\r\nlf"'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    [-3, '-3'],
    ['=HYPERLINK("x")', `"'=HYPERLINK(""x"")"`],
    ['+1', "'+1"],
    ['-sum', "'-sum"],
    ['@cmd', "'@cmd"],
    ['\tx', "'\tx"],
    ['naïve ✓', 'naïve ✓'],
  ] as const)('%j → %j', (value, field) => {
    expect(csvField(value)).toBe(field);
  });

  it('a record joins its fields and ends in CRLF', () => {
    expect(csvRecord(['a', 'b,c', null])).toBe('a,"b,c",\r\n');
  });
});

describe('writing a CSV in pieces', () => {
  it('writes the header and every page, gathering rows into pieces', async () => {
    const pieces: string[] = [];
    const pages = [[1, 2, 3], [4], []];
    const written = await writeCsv(
      { write: async (t) => void pieces.push(t) },
      ['n'],
      (n: number) => [n],
      async () => pages.shift() ?? null,
      8,
    );
    expect(written).toBe(4);
    expect(pieces.join('')).toBe('n\r\n1\r\n2\r\n3\r\n4\r\n');
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.every((p) => p.length <= 8 + 3)).toBe(true);
  });

  it('a failing page stops the export with its error', async () => {
    let calls = 0;
    await expect(
      writeCsv(
        { write: async () => {} },
        ['n'],
        (n: number) => [n],
        async () => {
          if (++calls > 1) throw new Error('network down');
          return [1];
        },
      ),
    ).rejects.toThrow('network down');
  });
});

describe('exporting the audit log', () => {
  const entry = (i: number): AuditRecord => ({
    id: `id-${i}`,
    eventType: 'member.role_changed',
    userId: 'u1',
    userName: 'Mia, "the member"',
    userEmail: 'mia@acme.example',
    resourceType: 'member',
    resourceId: null,
    description: i % 2 ? 'line one\nline two' : '=1+1',
    createdAt: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
  });

  it('streams every page of a large log and each row parses back', async () => {
    const total = 2_500;
    const asked: (string | null)[] = [];
    const fetchPage = async (
      _account: string,
      _q: unknown,
      after?: { time: string; id: string } | null,
      limit = 100,
    ): Promise<AuditPage> => {
      asked.push(after?.id ?? null);
      const start = after ? Number(after.id.slice(3)) + 1 : 0;
      const entries = Array.from({ length: Math.min(limit, total - start) }, (_, k) =>
        entry(start + k),
      );
      const last = entries[entries.length - 1]!;
      return {
        entries,
        next: start + entries.length < total ? { time: last.createdAt, id: last.id } : null,
      };
    };
    const pieces: string[] = [];
    const progress: number[] = [];
    const count = await exportAuditCsv(
      'acct',
      { eventType: '', userId: '', search: '' },
      { write: async (t) => void pieces.push(t) },
      (n) => progress.push(n),
      fetchPage,
    );
    expect(count).toBe(total);
    expect(asked).toEqual([null, 'id-999', 'id-1999']);
    expect(progress).toEqual([1000, 2000, 2500]);
    const text = pieces.join('');
    expect(
      text.startsWith(
        'Time,Event,Member,E-mail,Member id,Resource type,Resource id,Description\r\n',
      ),
    ).toBe(true);
    expect(text).toContain('"Mia, ""the member"""');
    expect(text).toContain('"line one\nline two"');
    expect(text).toContain(",'=1+1\r\n");
    // Records end in CRLF; line breaks inside fields are bare LF.
    expect(text.split('\r\n').length - 1).toBe(total + 1);
  });
});
