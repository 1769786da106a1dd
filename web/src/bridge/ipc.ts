// The wire between the web client and the native core.
//
// Calls go out as {id, cmd, args} through the WebKit script message handler
// "brindlecot". The native side answers by calling
// window.__BRINDLECOT_IPC__.receive(batch) with an array of messages:
//   {id, ok: true, result} | {id, ok: false, error}   answer to one call
//   {event, payload}                                  broadcast event
//   {channel, message}                                per-call channel message
// Every call is settled exactly once by its answer.

import { Channel, channelRegistry } from './channel';

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface Transport {
  post(message: string): void;
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

type Incoming =
  | { id: number; ok: boolean; result?: unknown; error?: unknown }
  | { event: string; payload: unknown }
  | { channel: string; message: unknown };

declare global {
  interface Window {
    __BRINDLECOT_IPC__?: { receive(batch: Incoming[] | Incoming): void };
    webkit?: { messageHandlers?: Record<string, { postMessage(m: string): void } | undefined> };
  }
}

export class Ipc {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(private readonly transport: Transport) {}

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.transport.post(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e.message : String(e));
      }
    });
  }

  listen<T>(event: string, handler: EventHandler<T>): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler as EventHandler);
    return () => {
      set.delete(handler as EventHandler);
    };
  }

  receive(batch: Incoming[] | Incoming): void {
    for (const msg of Array.isArray(batch) ? batch : [batch]) {
      if ('id' in msg) {
        const p = this.pending.get(msg.id);
        if (!p) continue;
        this.pending.delete(msg.id);
        if (msg.ok) p.resolve(msg.result);
        else p.reject(msg.error);
      } else if ('event' in msg) {
        for (const h of [...(this.listeners.get(msg.event) ?? [])]) {
          try {
            h(msg.payload);
          } catch (e) {
            console.error(`listener of ${msg.event} failed`, e);
          }
        }
      } else if ('channel' in msg) {
        channelRegistry.deliver(msg.channel, msg.message);
      }
    }
  }

  get pendingCalls(): number {
    return this.pending.size;
  }
}

export function webkitTransport(): Transport | null {
  const handler = window.webkit?.messageHandlers?.brindlecot;
  if (!handler) return null;
  return { post: (m) => handler.postMessage(m) };
}

export { Channel };
