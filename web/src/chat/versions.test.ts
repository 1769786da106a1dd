import { describe, expect, test } from 'vitest';

import { turnVersions, type AsideTurn, type VersionedTurn } from './versions';

const at = (minute: number) => `2026-01-01T10:${String(minute).padStart(2, '0')}:00Z`;
const turn = (id: string, minute: number, of: string | null = null): VersionedTurn => ({
  id,
  created_at: at(minute),
  version_of: of,
});
const aside = (t: VersionedTurn, head: string): AsideTurn => ({ ...t, branch_head: head });

describe('turnVersions', () => {
  const q = turn('q', 0);
  const a = turn('a', 1);
  const a2 = turn('a2', 2, 'a');
  const a3 = turn('a3', 3, 'a');
  const q2 = turn('q2', 4, 'q');
  const cases: [string, VersionedTurn[], AsideTurn[], Record<string, string>][] = [
    ['one version each', [q, a], [], {}],
    ['another answer shown', [q, a2], [aside(a, 'a')], { a2: '2/2 a -' }],
    ['the middle of three answers', [q, a2], [aside(a, 'a'), aside(a3, 'a3')], { a2: '2/3 a a3' }],
    // The first question is back; the edited one waits aside with nothing after it.
    [
      'the first question again, its branch under it',
      [q, a2],
      [aside(a, 'a'), aside(q2, 'q2')],
      { q: '1/2 - q2', a2: '2/2 a -' },
    ],
    // Turns moved aside with a branch are not versions of their own.
    [
      'the edited question',
      [q2],
      [aside(q, 'q'), aside(a, 'q'), aside(a2, 'q')],
      { q2: '2/2 q -' },
    ],
  ];
  test.each(cases)('%s', (_, shown, set, want) => {
    const got = Object.fromEntries(
      [...turnVersions(shown, set)].map(([id, v]) => [
        id,
        `${v.index}/${v.count} ${v.previous ?? '-'} ${v.next ?? '-'}`,
      ]),
    );
    expect(got).toEqual(want);
  });
});
