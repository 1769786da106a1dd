import { describe, expect, it } from 'vitest';

import { fill, t } from './i18n';

describe('translations', () => {
  it.each([
    [['nav.aiChat'], 'AI Chat'],
    [['nav.missing', 'Default'], 'Default'],
    [['nav.missing'], 'nav.missing'],
    [['nav.missing', '{n} results', { n: 3 }], '3 results'],
    [['nav.missing', { n: 3 }], 'nav.missing'],
  ] as [Parameters<typeof t>, string][])('t(%j) is %s', (args, text) => {
    expect(t(...args)).toBe(text);
  });

  it('fills named placeholders and leaves unknown ones as written', () => {
    expect(fill('{done}/{total} steps completed', { done: 1, total: 4 })).toBe(
      '1/4 steps completed',
    );
    expect(fill('Hello {name}, {missing}', { name: '{n}' })).toBe('Hello {n}, {missing}');
    expect(fill('no placeholders')).toBe('no placeholders');
  });
});
