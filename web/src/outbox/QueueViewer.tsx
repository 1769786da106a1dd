// The outbox rows along the window's right edge, by conversation, with
// retry for failed rows and cancel for rows not being sent.

import { queryOptions, useQuery } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useEffect, useRef } from 'react';

import { outbox, type OutboxListRow } from '../bridge/commands';
import { useNow } from '../lib/useNow';
import { Badge } from '../ui/Badge';
import { Button, buttonClass } from '../ui/Button';
import { ageSeconds, groupRows, shortConversation } from './model';
import { useOutboxEvents } from './OutboxEventsProvider';
import { useRowActions } from './useRowActions';
import { usePending } from '../data/messaging/pending';
import { useTravelling } from '../state/travelling';
import { outboxKeys } from '../data/keys';
import { t } from '../ui/i18n';

export const QUEUE_LIST_LIMIT = 500;

/** The queue as the viewer lists it, read afresh each time it is asked for. */
const queueListQuery = () =>
  queryOptions({
    queryKey: outboxKeys.list,
    queryFn: () => outbox.list({ limit: QUEUE_LIST_LIMIT }),
    retry: false,
    staleTime: 0,
  });

function StateWord({ row }: { row: OutboxListRow }) {
  const state = row.state;
  if (state === 'failed_terminal' && row.waiting)
    return <span className="text-bc-warning">{t('outbox.waiting')}</span>;
  if (state === 'failed_terminal')
    return <span className="text-bc-danger">{t('outbox.failed')}</span>;
  if (state === 'in_flight') return <span className="text-bc-warning">{t('outbox.inFlight')}</span>;
  return <span className="text-bc-text-muted">{t('outbox.pending')}</span>;
}

export function QueueViewer({ onClose }: { onClose(): void }) {
  const { statusMap } = useOutboxEvents();
  const list = useQuery(queueListQuery());
  const { refetch } = list;
  // Opening reads the list (the query's own fetch); every later change of
  // the picture reads it again.
  const opened = useRef(statusMap);
  useEffect(() => {
    if (opened.current !== statusMap) void refetch();
  }, [statusMap, refetch]);
  const actions = useRowActions(() => void refetch());
  const now = useNow();

  const rows = list.data?.rows ?? [];
  const total = list.data?.total ?? 0;
  const groups = groupRows(rows);

  return (
    <aside
      aria-label={t('outbox.outboxQueue')}
      className="fixed top-[36px] right-0 bottom-[26px] z-20 flex w-[360px] flex-col border-l border-bc-border bg-bc-surface text-bc-text shadow-xl"
    >
      <header className="flex items-start gap-2 border-b border-bc-border px-4 py-3">
        <div className="flex-1">
          <h2 className="text-md font-semibold">{t('outbox.outboxQueue')}</h2>
          <p className="text-xs text-bc-text-muted">
            {t('outbox.totalShown', { total, shown: rows.length })}
          </p>
        </div>
        <Button
          variant="row"
          size="none"
          aria-label={t('outbox.closeQueueViewer')}
          onClick={onClose}
          className={buttonClass('ghost', 'icon')}
        >
          <X size={14} />
        </Button>
      </header>
      <div className="min-h-0 flex-1 overflow-auto">
        {rows.length === 0 ? (
          <p className="p-4 text-sm text-bc-text-muted">{t('outbox.queueIsEmpty')}</p>
        ) : (
          groups.map((group) => (
            <section key={group.conversationId} className="border-b border-bc-border-light">
              <h3
                title={group.conversationId}
                className="bg-bc-surface-alt px-4 py-1.5 font-mono text-2xs text-bc-text-muted"
              >
                {shortConversation(group.conversationId)} · {group.rows.length}
              </h3>
              {group.rows.map((row) => {
                const busy = actions.isBusy(row.id);
                return (
                  <div key={row.id} className="flex flex-col gap-1 px-4 py-2 text-sm">
                    <div className="flex items-center gap-2">
                      <Badge tone="accent" className="uppercase">
                        {row.channel}
                      </Badge>
                      <StateWord row={row} />
                      <span className="ml-auto text-xs text-bc-text-muted tabular-nums">
                        {t('outbox.rowAge', {
                          age: ageSeconds(row.enqueued_at, now),
                          attempts: row.attempts,
                        })}
                      </span>
                    </div>
                    {row.last_error && (
                      <p title={row.last_error} className="truncate text-xs text-bc-text-muted">
                        {row.last_error}
                      </p>
                    )}
                    {actions.errorOf(row.id) && (
                      <p role="alert" className="text-xs text-bc-danger">
                        {actions.errorOf(row.id)}
                      </p>
                    )}
                    <div className="flex gap-1.5">
                      {row.state === 'failed_terminal' && (
                        <Button
                          size="sm"
                          variant="outline"
                          disabled={busy}
                          onClick={() => void actions.retry(row.id)}
                        >
                          {t('common.retry')}
                        </Button>
                      )}
                      <Button
                        size="sm"
                        variant="outline"
                        disabled={busy || row.state === 'in_flight'}
                        onClick={() =>
                          void actions.cancel(row.id, () => {
                            // The message leaves its thread with a note, the question its chat.
                            usePending.getState().end(row.id, 'cancelled');
                            useTravelling.getState().removeByOutbox(row.id);
                          })
                        }
                      >
                        {t('common.cancel')}
                      </Button>
                    </div>
                  </div>
                );
              })}
            </section>
          ))
        )}
      </div>
    </aside>
  );
}
