// Who of the account is online: one presence channel per active account,
// "presence:{accountId}", keyed by user id. The user's own entry says
// "online" while the window is visible and "away" while it is hidden, with
// the custom status message the user set.

import type { RealtimeChannel } from '@supabase/supabase-js';
import { createContext, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { openChannel } from '../backend/realtime';

export type PresenceStatus = 'online' | 'away' | 'offline';

export interface PresenceEntry {
  userId: string;
  status: PresenceStatus;
  customMessage: string;
  lastSeen: string;
}

interface PresenceValue {
  entries: ReadonlyMap<string, PresenceEntry>;
  customMessage: string;
  setCustomMessage(message: string): void;
}

const PresenceContext = createContext<PresenceValue>({
  entries: new Map(),
  customMessage: '',
  setCustomMessage: () => undefined,
});

export function usePresence(): PresenceValue {
  return useContext(PresenceContext);
}

/** A user's status: "offline" without an entry. */
export function statusOf(entries: ReadonlyMap<string, PresenceEntry>, userId: string | null) {
  return (userId && entries.get(userId)?.status) || 'offline';
}

export const STATUS_WORD: Record<PresenceStatus, string> = {
  online: 'Online',
  away: 'Away',
  offline: 'Offline',
};

/** The map from a channel's presence state: each key's first entry. */
export function presenceMap(
  state: Record<string, Record<string, unknown>[]>,
  now: () => string = () => new Date().toISOString(),
): Map<string, PresenceEntry> {
  const map = new Map<string, PresenceEntry>();
  for (const [key, metas] of Object.entries(state)) {
    const first = metas[0] ?? {};
    const status = first.status === 'away' ? 'away' : 'online';
    map.set(key, {
      userId: key,
      status,
      customMessage: typeof first.customMessage === 'string' ? first.customMessage : '',
      lastSeen: typeof first.lastSeen === 'string' ? first.lastSeen : now(),
    });
  }
  return map;
}

/** Announcing and leaving may fail (offline, a closed channel): presence is best effort. */
async function ignoreFailure(run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
  } catch {
    // as above
  }
}

function ownStatus(): PresenceStatus {
  return document.visibilityState === 'hidden' ? 'away' : 'online';
}

/** One per account: mount it with the account as its key. */
export function PresenceProvider({
  accountId,
  userId,
  children,
}: {
  accountId: string;
  userId: string;
  children: React.ReactNode;
}) {
  const [entries, setEntries] = useState<ReadonlyMap<string, PresenceEntry>>(new Map());
  const [customMessage, setCustomMessage] = useState('');
  const [status, setStatus] = useState<PresenceStatus>(ownStatus);
  const channel = useRef<RealtimeChannel | null>(null);
  const subscribed = useRef(false);
  const own = useRef({ status, customMessage });

  // Announcements go out one after another. A changed status is a leave
  // and a fresh announcement: the realtime client keeps a stale entry (and
  // reports it first) when one key announces twice.
  const announced = useRef(false);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const announce = () => {
    const ch = channel.current;
    if (!ch || !subscribed.current) return;
    const entry = { userId, ...own.current, lastSeen: new Date().toISOString() };
    const again = announced.current;
    announced.current = true;
    queue.current = queue.current.then(async () => {
      if (again) await ignoreFailure(() => ch.untrack());
      await ignoreFailure(() => ch.track(entry));
    });
  };

  useEffect(() => {
    const follow = () => setStatus(ownStatus());
    document.addEventListener('visibilitychange', follow);
    return () => document.removeEventListener('visibilitychange', follow);
  }, []);

  useEffect(() => {
    subscribed.current = false;
    const close = openChannel(
      `presence:${accountId}`,
      (ch) => {
        channel.current = ch;
        const rebuild = () =>
          setEntries(presenceMap(ch.presenceState() as Record<string, Record<string, unknown>[]>));
        return ch
          .on('presence', { event: 'sync' }, rebuild)
          .on('presence', { event: 'join' }, rebuild)
          .on('presence', { event: 'leave' }, rebuild);
      },
      {
        // Private: the backend lets only the account's members join.
        config: { private: true, presence: { key: userId } },
        onStatus: (s) => {
          subscribed.current = s === 'SUBSCRIBED';
          // A (re)joined channel starts without the user's entry.
          if (subscribed.current) announced.current = false;
          announce();
        },
      },
    );
    return () => {
      subscribed.current = false;
      const ch = channel.current;
      if (ch) void ignoreFailure(() => ch.untrack());
      channel.current = null;
      close();
    };
    // `announce` reads refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [accountId, userId]);

  useEffect(() => {
    own.current = { status, customMessage };
    announce();
    // `announce` reads refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status, customMessage]);

  const value = useMemo(
    () => ({ entries, customMessage, setCustomMessage }),
    [entries, customMessage],
  );
  return <PresenceContext.Provider value={value}>{children}</PresenceContext.Provider>;
}
