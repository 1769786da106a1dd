// The bar along the bottom of the signed-in window: the status panel's
// button, the AI and IM connection indicators, the queue pill, the user's
// e-mail address and the clock.

import { useEffect, useState } from 'react';

import { outbox, type ConnectionStateName } from '../bridge/commands';
import { formatDate, formatTime, formatTimeSeconds } from '../lib/format';
import { useNow } from '../lib/useNow';
import { Logo } from '../ui/Logo';
import { Tooltip } from '../ui/Tooltip';
import { indicator, type ConnectionSnapshot } from './model';
import { useOutboxEvents } from './OutboxEventsProvider';
import { QueueViewer } from './QueueViewer';
import { StatusPanel } from './StatusPanel';
import { logFailure } from '../lib/errors';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

/** The connection states read once when the bar mounts; offline until then or on failure. */
function useInitialConnection() {
  const [initial, setInitial] = useState<{ ai: string; im: string } | null>(null);
  useEffect(() => {
    let live = true;
    outbox
      .connectionState()
      .then((s) => live && setInitial(s))
      .catch(logFailure('[outbox] Reading the connection state failed'));
    return () => {
      live = false;
    };
  }, []);
  return initial;
}

function ConnectionIndicator({
  label,
  snapshot,
  fallback,
}: {
  label: string;
  snapshot: ConnectionSnapshot | null;
  fallback: ConnectionStateName | string | undefined;
}) {
  const { word, tone } = indicator(snapshot?.state ?? fallback);
  const dot =
    tone === 'online'
      ? 'bg-[#7dd99a]'
      : tone === 'warning'
        ? 'bc-pulse-warning-dot'
        : 'bg-white/45';
  return (
    <Tooltip
      side="top"
      label={
        <span className="whitespace-pre-line">
          {`${label} · ${word}`}
          {snapshot ? `\nsince ${formatTimeSeconds(snapshot.at)}` : ''}
        </span>
      }
    >
      <span
        tabIndex={0}
        aria-label={`${label} · ${word}`}
        className="flex items-center gap-1 rounded px-1.5 outline-none focus-visible:ring-1 focus-visible:ring-white"
      >
        <span aria-hidden className={`h-[5px] w-[5px] rounded-full ${dot}`} />
        <span className="font-medium">{label}</span>
        <span>{word}</span>
      </span>
    </Tooltip>
  );
}

export function StatusBar({
  email,
  toolLines,
}: {
  email: string;
  /** The status panel's tool lines. */
  toolLines?: React.ReactNode;
}) {
  const { statusMap, aiConnection, imConnection } = useOutboxEvents();
  const initial = useInitialConnection();
  const now = useNow();
  const [panel, setPanel] = useState(false);
  const [queue, setQueue] = useState(false);
  const queued = statusMap.size;

  return (
    <footer className="relative flex h-[26px] shrink-0 items-center gap-2 bg-bc-accent px-1.5 text-xs text-bc-accent-fg">
      <StatusPanel
        open={panel}
        onOpenChange={setPanel}
        email={email}
        toolLines={toolLines}
        trigger={
          <Button
            variant="row"
            size="none"
            aria-label={t('outbox.statusPanel')}
            aria-expanded={panel}
            className="flex h-[22px] w-[22px] items-center justify-center rounded hover:bg-white/15"
          >
            <Logo size={14} />
          </Button>
        }
      />
      <ConnectionIndicator label={t('outbox.ai')} snapshot={aiConnection} fallback={initial?.ai} />
      <ConnectionIndicator label={t('outbox.im')} snapshot={imConnection} fallback={initial?.im} />
      {queued > 0 && (
        <Tooltip label={t('outbox.pendingInOutbox', { count: queued })}>
          <Button
            variant="row"
            size="none"
            onClick={() => setQueue(true)}
            className="rounded-full bg-white/20 px-2 py-px font-medium hover:bg-white/30"
          >
            {t('outbox.queueCount', { count: queued })}
          </Button>
        </Tooltip>
      )}
      <span className="ml-auto truncate opacity-90">{email}</span>
      <span className="tabular-nums">{formatTime(now)}</span>
      <span className="pr-1.5 tabular-nums opacity-90">{formatDate(now)}</span>
      {queue && <QueueViewer onClose={() => setQueue(false)} />}
    </footer>
  );
}
