// A data table: column headers, one row per item, and a line for no rows.
// Past `virtualAfter` rows the body scrolls in a box of its own and only the
// rows in view (and a few around) are in the page.

import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef, type ReactNode } from 'react';

export interface Column<T> {
  header: string;
  cell(row: T): ReactNode;
  className?: string;
}

interface TableProps<T> {
  columns: Column<T>[];
  rows: readonly T[];
  /** A stable key of the row; `index` is its position in `rows`. */
  rowKey(row: T, index: number): string;
  /** Shown in place of the rows when there are none. */
  empty?: ReactNode;
  /** Accessible name of the table. */
  label?: string;
  /** Above this many rows only the rows in view are drawn. */
  virtualAfter?: number;
}

const ROW = 'border-t border-bc-border-light hover:bg-bc-surface-hover';
const ESTIMATED_ROW = 33;
const VIEW_HEIGHT = 420;

function Head<T>({ columns, sticky }: { columns: Column<T>[]; sticky?: boolean }) {
  return (
    <thead
      className={`bg-bc-surface-alt text-xs text-bc-text-muted ${sticky ? 'sticky top-0 z-10' : ''}`}
    >
      <tr>
        {columns.map((c) => (
          <th key={c.header} scope="col" className={`px-3 py-2 font-medium ${c.className ?? ''}`}>
            {c.header}
          </th>
        ))}
      </tr>
    </thead>
  );
}

function Cells<T>({ columns, row }: { columns: Column<T>[]; row: T }) {
  return columns.map((c) => (
    <td key={c.header} className={`px-3 py-2 align-top ${c.className ?? ''}`}>
      {c.cell(row)}
    </td>
  ));
}

function VirtualTable<T>({ columns, rows, rowKey, label }: TableProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW,
    overscan: 10,
    initialRect: { width: 0, height: VIEW_HEIGHT },
    getItemKey: (i) => rowKey(rows[i]!, i),
  });
  const items = virtual.getVirtualItems();
  const before = items[0]?.start ?? 0;
  const after = virtual.getTotalSize() - (items.at(-1)?.end ?? 0);
  const spacer = (height: number) =>
    height > 0 && (
      <tr aria-hidden style={{ height }}>
        <td colSpan={columns.length} />
      </tr>
    );
  return (
    <div
      ref={scroller}
      className="overflow-auto rounded-md border border-bc-border"
      style={{ maxHeight: VIEW_HEIGHT }}
    >
      <table
        aria-label={label}
        aria-rowcount={rows.length + 1}
        className="w-full border-collapse text-left text-sm"
      >
        <Head columns={columns} sticky />
        <tbody>
          {spacer(before)}
          {items.map((item) => (
            <tr
              key={item.key}
              data-index={item.index}
              ref={virtual.measureElement}
              aria-rowindex={item.index + 2}
              className={ROW}
            >
              <Cells columns={columns} row={rows[item.index]!} />
            </tr>
          ))}
          {spacer(after)}
        </tbody>
      </table>
    </div>
  );
}

export function Table<T>(props: TableProps<T>) {
  const { columns, rows, rowKey, empty, label, virtualAfter = Infinity } = props;
  if (rows.length > virtualAfter) return <VirtualTable {...props} />;
  return (
    <div className="overflow-x-auto rounded-md border border-bc-border">
      <table aria-label={label} className="w-full border-collapse text-left text-sm">
        <Head columns={columns} />
        <tbody>
          {rows.length === 0 && empty !== undefined ? (
            <tr>
              <td colSpan={columns.length} className="px-3 py-4 text-center text-bc-text-muted">
                {empty}
              </td>
            </tr>
          ) : (
            rows.map((row, i) => (
              <tr key={rowKey(row, i)} className={ROW}>
                <Cells columns={columns} row={row} />
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
