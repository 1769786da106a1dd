// Retry and cancel of one outbox row, as the queue viewer and the delivery
// marks offer them. A failing call changes nothing and shows nothing; a
// successful cancel also drops the row from the picture (no event says so).

import { useCallback, useState } from 'react';

import { outbox } from '../bridge/commands';
import { useOutboxEvents } from './OutboxEventsProvider';

export function useRowActions(onDone?: () => void) {
  const { forget } = useOutboxEvents();
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());

  const run = useCallback(
    async (id: string, call: () => Promise<unknown>, after?: () => void) => {
      setBusy((b) => new Set(b).add(id));
      try {
        await call();
        after?.();
        onDone?.();
      } catch {
        // Left as it was.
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
