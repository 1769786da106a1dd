// Realtime channels tied to a component's life. A channel is always closed
// on the client that opened it: after a token refresh backend() yields a
// new client, which does not know the channel.

import type {
  RealtimeChannel,
  RealtimeChannelOptions,
  RealtimePostgresChangesPayload,
} from '@supabase/supabase-js';
import { useEffect, useRef } from 'react';

import { backend } from './client';

/**
 * Opens channel `name` on the current client, lets `configure` attach its
 * listeners, subscribes, and returns the close operation.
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
  const client = backend();
  const channel = configure(
    client.channel(name, options.config ? { config: options.config } : undefined),
  ).subscribe(options.onStatus && ((status) => options.onStatus!(status)));
  let closed = false;
  return () => {
    if (closed) return;
    closed = true;
    void client.removeChannel(channel);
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
