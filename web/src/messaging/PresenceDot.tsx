// A presence dot: accent when online, the warning colour when away, grey
// when offline.

import type { PresenceStatus } from '../live/presence';

const TONE: Record<PresenceStatus, string> = {
  online: 'bg-bc-accent',
  away: 'bg-bc-warning',
  offline: 'bg-bc-text-muted/50',
};

export function PresenceDot({ status }: { status: PresenceStatus }) {
  return (
    <span
      data-presence={status}
      aria-hidden
      className={`h-2 w-2 shrink-0 rounded-full ${TONE[status]}`}
    />
  );
}
