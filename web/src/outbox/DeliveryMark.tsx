// The line under a message of the user's own that is still travelling
// through the outbox: queued, retrying (with the next attempt's countdown),
// or failed with retry and cancel. The chat views place it and colour the
// bubble from `useDelivery`.

import { Clock } from 'lucide-react';
import type { HTMLAttributes } from 'react';

import { cn } from '../ui/cn';

import { useNow } from '../lib/useNow';
import { Button } from '../ui/Button';
import { nextInSeconds, type RowStatus } from './model';
import { useOutboxEvents } from './OutboxEventsProvider';
import { useRowActions } from './useRowActions';
import { t } from '../ui/i18n';

export interface Delivery {
  /** Still on its way (an optimistic message whose row was not delivered). */
  travelling: boolean;
  status: RowStatus | null;
  failed: boolean;
}

/** The delivery state of the optimistic message queued as outbox row `outboxId`. */
export function useDelivery(outboxId: string | null | undefined): Delivery {
  const { statusMap } = useOutboxEvents();
  const status = outboxId ? (statusMap.get(outboxId) ?? null) : null;
  return { travelling: !!outboxId, status, failed: status?.state === 'failed' };
}

/**
 * The colours of a message of the user's own: the accent once delivered,
 * paler while it travels, the destructive colours once its row failed.
 */
export function ownBubbleTone(d: Pick<Delivery, 'travelling' | 'failed'>): string {
  if (d.failed) return 'border border-bc-danger bg-bc-danger-light text-bc-danger';
  return cn('bg-bc-accent text-bc-accent-fg', d.travelling && 'opacity-70');
}

type BubbleProps = HTMLAttributes<HTMLDivElement> & { outboxId: string | null };

function TravellingBubble({ outboxId, className, ...rest }: BubbleProps & { outboxId: string }) {
  const delivery = useDelivery(outboxId);
  return (
    <div
      data-delivery={delivery.failed ? 'failed' : 'travelling'}
      className={cn(className, ownBubbleTone(delivery))}
      {...rest}
    />
  );
}

/** The bubble of a message of the user's own, coloured by its delivery while it travels. */
export function OwnBubble({ outboxId, className, ...rest }: BubbleProps) {
  if (outboxId) return <TravellingBubble outboxId={outboxId} className={className} {...rest} />;
  return (
    <div className={cn(className, ownBubbleTone({ travelling: false, failed: false }))} {...rest} />
  );
}

function Countdown({ nextAtMs }: { nextAtMs: number | undefined }) {
  return <>{nextInSeconds(nextAtMs, useNow())}</>;
}

export function DeliveryMark({
  outboxId,
  onCancelled,
}: {
  outboxId: string;
  /** The row was taken out of the outbox: the view drops its optimistic message. */
  onCancelled?(): void;
}) {
  const { status } = useDelivery(outboxId);
  const actions = useRowActions();
  const busy = actions.isBusy(outboxId);
  const refused = actions.errorOf(outboxId);

  if (status?.state === 'failed' || status?.state === 'waiting') {
    const waiting = status.state === 'waiting';
    return (
      <div
        data-delivery-mark
        className={`flex flex-wrap items-center gap-2 text-xs ${waiting ? 'text-bc-text-muted' : 'text-bc-danger'}`}
      >
        {refused && (
          <span role="alert" className="text-bc-danger">
            {refused}
          </span>
        )}
        {waiting ? (
          <span title={status.lastError || status.reason}>{t('outbox.waitingForConnection')}</span>
        ) : (
          <span>
            {t('outbox.failedBecause', {
              reason: status.lastError || status.reason || t('outbox.sendFailed'),
            })}
          </span>
        )}
        <Button
          size="sm"
          variant={waiting ? 'outline' : 'danger-outline'}
          disabled={busy}
          onClick={() => void actions.retry(outboxId)}
        >
          {t('common.retry')}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={busy}
          onClick={() => void actions.cancel(outboxId, onCancelled)}
        >
          {t('common.cancel')}
        </Button>
      </div>
    );
  }
  if (status?.state === 'retrying') {
    return (
      <p data-delivery-mark className="text-xs text-bc-text-muted">
        {t('outbox.retryingNextIn', { attempt: status.attempt ?? 1 })}
        <Countdown nextAtMs={status.nextAtMs} />s
      </p>
    );
  }
  return (
    <p data-delivery-mark className="flex items-center gap-1 text-xs text-bc-text-muted">
      <Clock size={11} aria-hidden /> {t('outbox.queued')}
    </p>
  );
}
