// Retry and cancel of one outbox row, as the queue viewer and the delivery
// marks offer them. A failing call changes nothing and says why (the row
// was sent or cancelled meanwhile, the outbox is unavailable); a successful
// cancel also drops the row from the picture (no event says so).

import { useCallback, useState } from 'react';

import { outbox } from '../bridge/commands';
import { errorText } from '../lib/errors';
import { useOutboxEvents } from './OutboxEventsProvider';

export function useRowActions(onDone?: () => void) {
  const { forget } = useOutboxEvents();
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<ReadonlyMap<string, string>>(new Map());

  const run = useCallback(
    async (id: string, call: () => Promise<unknown>, after?: () => void) => {
      setBusy((b) => new Set(b).add(id));
      const settle = (error: string | null) =>
        setErrors((m) => {
          if (!error && !m.has(id)) return m;
          const next = new Map(m);
          if (error) next.set(id, error);
          else next.delete(id);
          return next;
        });
      try {
        await call();
        settle(null);
        after?.();
        onDone?.();
      } catch (e) {
        settle(errorText(e));
      } finally {
        setBusy((b) => {
          const next = new Set(b);
          next.delete(id);
          return next;
        });
      }
    },
    [onDone],
  );

  return {
    isBusy: (id: string) => busy.has(id),
    /** Why the last retry or cancel of the row failed; null when it did not. */
    errorOf: (id: string) => errors.get(id) ?? null,
    retry: (id: string) => run(id, () => outbox.retryTerminal(id)),
    cancel: (id: string, then?: () => void) =>
      run(
        id,
        () => outbox.cancel(id),
        () => {
          forget(id);
          then?.();
        },
      ),
  };
}
