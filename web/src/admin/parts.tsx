// Pieces the console's tabs share: reading a tab's data when it is shown and
// after each write, the figure cards, section headings and the tab frame.

import { queryOptions, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useState, type ReactNode } from 'react';

import { errorText } from '../lib/errors';
import { ErrorBox, Loading } from '../ui/States';

export interface Loaded<T> {
  data: T | undefined;
  loading: boolean;
  error: string | null;
  reload(): Promise<void>;
}

/**
 * A tab's data through the shared query cache, under a key of `adminKeys`:
 * read when the tab is shown (and again each time it is shown again), and
 * again after `reload`. `fallbackError` stands in for a failure without a
 * message.
 */
export function useTabQuery<T>(
  queryKey: readonly unknown[],
  load: () => Promise<T>,
  fallbackError = '',
): Loaded<T> {
  const client = useQueryClient();
  const query = useQuery(queryOptions({ queryKey, queryFn: load, staleTime: 0 }));
  // The key's content, not its identity, names the query.
  const name = JSON.stringify(queryKey);
  const reload = useCallback(
    () => client.invalidateQueries({ queryKey: JSON.parse(name) as unknown[] }),
    [client, name],
  );
  return {
    data: query.data,
    loading: query.isPending,
    error: query.error ? errorText(query.error) || fallbackError : null,
    reload,
  };
}

/**
 * Runs a tab's writes: the last failure is cleared, this one's message (or
 * `failure` when it has none) is kept in `error`, and `reload` refreshes
 * what the tab shows whether the write worked or not.
 */
export function useWrites(reload: () => Promise<unknown>) {
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<unknown>, failure = '') => {
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e) || failure);
    }
    await reload();
  };
  return { error, run };
}

/** "Loading…" while the first load runs, the load error in a destructive box. */
export function LoadState({
  loading,
  error,
  loadingText,
  children,
}: {
  loading: boolean;
  error: string | null;
  loadingText?: string;
  children: ReactNode;
}) {
  if (loading) return <Loading text={loadingText} />;
  return (
    <>
      {error && <ErrorBox message={error} />}
      {children}
    </>
  );
}

export function TabBody({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-4 p-5">
      {title && <h3 className="text-lg font-semibold">{title}</h3>}
      {children}
    </div>
  );
}

export function SectionTitle({ children, aside }: { children: ReactNode; aside?: ReactNode }) {
  return (
    <div className="flex items-center gap-2">
      <h4 className="flex-1 text-base font-semibold">{children}</h4>
      {aside}
    </div>
  );
}

export function StatCard({
  label,
  value,
  wide = false,
  tone,
}: {
  label: string;
  value: ReactNode;
  wide?: boolean;
  tone?: 'danger';
}) {
  return (
    <div
      className={`rounded-md border p-3 ${wide ? 'col-span-2' : ''} ${
        tone === 'danger' ? 'border-bc-danger/40 bg-bc-danger-light' : 'border-bc-border'
      }`}
    >
      <div className="text-xs text-bc-text-muted">{label}</div>
      <div
        className={`mt-1 truncate text-xl font-semibold ${tone === 'danger' ? 'text-bc-danger' : ''}`}
      >
        {value}
      </div>
    </div>
  );
}

export function Cards({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-4 gap-3">{children}</div>;
}

/** A failure of an action, shown under what it belongs to. */
export function ActionError({ message }: { message: string | null }) {
  return message ? <ErrorBox message={message} /> : null;
}
