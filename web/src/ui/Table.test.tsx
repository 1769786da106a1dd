import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Table, type Column } from './Table';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

interface Row {
  email: string;
}
const columns: Column<Row>[] = [{ header: 'Email', cell: (r) => r.email }];
const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ email: `p${i}@example.test` }));
const drawn = (container: HTMLElement) =>
  [...container.querySelectorAll('tbody tr')].filter((tr) => tr.textContent);

describe('a data table', () => {
  it.each([
    ['a short list is drawn whole', rows(12), 300, 12],
    ['a list at the limit is drawn whole', rows(300), 300, 300],
  ])('%s', (_, list, virtualAfter, count) => {
    const { container } = render(
      <Table
        columns={columns}
        rows={list}
        rowKey={(_r, i) => String(i)}
        virtualAfter={virtualAfter}
      />,
    );
    expect(drawn(container)).toHaveLength(count);
  });

  it('draws only the rows in view of a long list, starting at the top', () => {
    // A box's worth of height for the list, and rows of the estimated size.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(420);
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(33);
    const { container } = render(
      <Table
        columns={columns}
        rows={rows(5000)}
        rowKey={(_r, i) => String(i)}
        virtualAfter={300}
        label="Preview"
      />,
    );
    const shown = drawn(container);
    expect(shown.length).toBeGreaterThan(5);
    expect(shown.length).toBeLessThan(60);
    expect(shown[0]!.textContent).toBe('p0@example.test');
    expect(container.querySelector('table')!.getAttribute('aria-rowcount')).toBe('5001');
  });
});
