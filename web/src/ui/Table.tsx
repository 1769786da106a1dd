// A data table: column headers, one row per item, and a line for no rows.

import type { ReactNode } from 'react';

export interface Column<T> {
  header: string;
  cell(row: T): ReactNode;
  className?: string;
}

export function Table<T>({
  columns,
  rows,
  rowKey,
  empty,
  label,
}: {
  columns: Column<T>[];
  rows: T[];
  rowKey(row: T): string;
  /** Shown in place of the rows when there are none. */
  empty?: ReactNode;
  /** Accessible name of the table. */
  label?: string;
}) {
  return (
    <div className="overflow-x-auto rounded-md border border-bc-border">
      <table aria-label={label} className="w-full border-collapse text-left text-sm">
        <thead className="bg-bc-surface-alt text-xs text-bc-text-muted">
          <tr>
            {columns.map((c) => (
              <th
                key={c.header}
                scope="col"
                className={`px-3 py-2 font-medium ${c.className ?? ''}`}
              >
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && empty !== undefined ? (
            <tr>
              <td colSpan={columns.length} className="px-3 py-4 text-center text-bc-text-muted">
                {empty}
              </td>
            </tr>
          ) : (
            rows.map((row) => (
              <tr
                key={rowKey(row)}
                className="border-t border-bc-border-light hover:bg-bc-surface-hover"
              >
                {columns.map((c) => (
                  <td key={c.header} className={`px-3 py-2 align-top ${c.className ?? ''}`}>
                    {c.cell(row)}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
