// Realtime channels tied to a component's life. A channel is always closed
// on the client that opened it: after a token refresh backend() yields a
// new client, which does not know the channel. The server ends channels
// whose token expired or whose session was revoked; they are opened again
// with the current token and their readers told to read afresh.

import type {
  RealtimeChannel,
  RealtimeChannelOptions,
  RealtimePostgresChangesPayload,
} from '@supabase/supabase-js';
import { useEffect, useRef } from 'react';

import { backend } from './client';

type Rejoined = (name: string) => void;
const rejoinListeners = new Set<Rejoined>();

/**
 * Calls `listener` whenever a channel is joined again after an
 * interruption (the server ended it, or the connection dropped and the
 * library joined it again by itself): what it would have announced
 * meanwhile was missed, so views read afresh. Returns the unsubscribe.
 */
export function onChannelRejoined(listener: Rejoined): () => void {
  rejoinListeners.add(listener);
  return () => rejoinListeners.delete(listener);
}

const REJOIN_FIRST_MS = 1_000;
const REJOIN_MAX_MS = 30_000;

/**
 * Opens channel `name` on the current client, lets `configure` attach its
 * listeners, subscribes, and returns the close operation. A channel the
 * server ends (an expired token, a refusal) is opened again on the current
 * client, with its newest token, after a growing pause.
 */
export function openChannel(
  name: string,
  configure: (channel: RealtimeChannel) => RealtimeChannel,
  options: {
    /** The channel's own settings (a presence key, for example). */
    config?: RealtimeChannelOptions['config'];
    /** Told of the subscription's progress ("SUBSCRIBED", "CLOSED", …). */
    onStatus?(status: string): void;
  } = {},
): () => void {
  let closed = false;
  let ended = 0;
  // Joined once, then interrupted (a dropped connection, a time-out): the
  // next join missed what was announced meanwhile.
  let joined = false;
  let interrupted = false;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let current: { client: ReturnType<typeof backend>; channel: RealtimeChannel } | null = null;
  const open = () => {
    const client = backend();
    const opened = { client, channel: null as unknown as RealtimeChannel };
    opened.channel = configure(
      client.channel(name, options.config ? { config: options.config } : undefined),
    ).subscribe((status) => {
      options.onStatus?.(status);
      if (closed || current !== opened) return;
      if (status === 'SUBSCRIBED') {
        if (ended > 0 || interrupted) for (const listener of rejoinListeners) listener(name);
        ended = 0;
        joined = true;
        interrupted = false;
      } else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
        // The library joins again by itself once the connection is back.
        if (joined) interrupted = true;
      } else if (status === 'CLOSED') {
        // This channel is done: its own removal (which may report "CLOSED"
        // again) is not another ending.
        current = null;
        ended++;
        void client.removeChannel(opened.channel);
        retry = setTimeout(
          open,
          Math.min(REJOIN_MAX_MS, REJOIN_FIRST_MS * 2 ** Math.min(ended - 1, 5)),
        );
      }
    });
    current = opened;
  };
  open();
  return () => {
    if (closed) return;
    closed = true;
    if (retry) clearTimeout(retry);
    if (current) void current.client.removeChannel(current.channel);
  };
}

/**
 * Keeps channel `name` open while the component is mounted and `name` is
 * not null; a new name (or a new `reopenKey`) closes the old channel and
 * opens the new one. `configure` is read when the channel opens.
 */
export function useRealtimeChannel(
  name: string | null,
  configure: (channel: RealtimeChannel) => RealtimeChannel,
  reopenKey = '',
): void {
  const latest = useRef(configure);
  useEffect(() => {
    latest.current = configure;
  });
  useEffect(() => {
    if (!name) return;
    return openChannel(name, (channel) => latest.current(channel));
  }, [name, reopenKey]);
}

export type ChangeEvent = 'INSERT' | 'UPDATE' | 'DELETE' | '*';

export interface TableChanges {
  event: ChangeEvent;
  table: string;
  /** A PostgREST-style row filter, for example "chat_id=eq.{id}". */
  filter?: string;
}

export type ChangePayload = RealtimePostgresChangesPayload<Record<string, unknown>>;

/**
 * Calls `onChange` for each change of `changes.table` on channel `name`
 * while mounted. The newest `onChange` is always the one called, so it may
 * close over fresh state without reopening the channel.
 */
export function useTableChanges(
  name: string | null,
  changes: TableChanges,
  onChange: (payload: ChangePayload) => void,
): void {
  const handler = useRef(onChange);
  useEffect(() => {
    handler.current = onChange;
  });
  const { event, table, filter } = changes;
  useRealtimeChannel(
    name,
    (channel) =>
      channel.on(
        // The library types `event` per literal; the union is accepted at run time.
        'postgres_changes' as never,
        { event, schema: 'public', table, ...(filter ? { filter } : {}) },
        (payload: ChangePayload) => handler.current(payload),
      ),
    `${event}|${table}|${filter ?? ''}`,
  );
}
