// Listens to every outbox event of the native side while the signed-in
// frame lives, and gives the views the picture it keeps.

import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';

import { onNativeEvent, outbox } from '../bridge/commands';
import { applyEvent, emptyPicture, forget, OUTBOX_EVENTS, seed, type OutboxPicture } from './model';
import { logFailure } from '../lib/errors';

export interface OutboxEvents extends OutboxPicture {
  /** Drops a row the user cancelled; no event says it is gone. */
  forget(id: string): void;
}

const OutboxContext = createContext<OutboxEvents | null>(null);

export const OUTSIDE_PROVIDER =
  'useOutboxEvents must be called inside an <OutboxEventsProvider>. Mount the provider in the authenticated app shell.';

export function useOutboxEvents(): OutboxEvents {
  const value = useContext(OutboxContext);
  if (!value) throw new Error(OUTSIDE_PROVIDER);
  return value;
}

/** Rows the seed reads at start: everything still waiting or failed. */
export const SEED_LIMIT = 500;

export function OutboxEventsProvider({
  children,
  now = Date.now,
}: {
  children: ReactNode;
  now?: () => number;
}) {
  const [picture, setPicture] = useState<OutboxPicture>(emptyPicture);
  const clock = useRef(now);

  useEffect(() => {
    let live = true;
    // Ids any row event named before the seed arrived: the events know
    // better. Only kept until the seed is in.
    let seen: Set<string> | null = new Set<string>();
    const offs = OUTBOX_EVENTS.map((event) =>
      onNativeEvent(event, (payload: unknown) => {
        const id = (payload as { id?: unknown } | null)?.id;
        if (seen && typeof id === 'string') seen.add(id);
        setPicture((p) => applyEvent(p, event, payload, clock.current()));
      }),
    );
    // Rows queued in an earlier run are in the outbox but sent no event yet.
    outbox
      .list({ states: ['pending', 'in_flight', 'failed_terminal'], limit: SEED_LIMIT })
      .then(({ rows }) => {
        const before = seen ?? new Set<string>();
        if (live) setPicture((p) => seed(p, rows, before, clock.current()));
      })
      .catch(logFailure('[outbox] Reading the queue failed'))
      .finally(() => (seen = null));
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, []);

  const drop = useCallback((id: string) => setPicture((p) => forget(p, id)), []);
  const value = useMemo(() => ({ ...picture, forget: drop }), [picture, drop]);
  return <OutboxContext.Provider value={value}>{children}</OutboxContext.Provider>;
}
