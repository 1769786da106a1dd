// The wire between the web client and the native core.
//
// Calls go out as {id, cmd, args}, posted to this window as
// {brindlecotIpc: text}; a relay that the native shell injects into the top
// frame of the app's own page (in a script world pages cannot reach) hands
// them to the WebKit message handler "brindlecot". The native side answers
// by calling
// window.__BRINDLECOT_IPC__.receive(batch) with an array of messages:
//   {id, ok: true, result} | {id, ok: false, error}   answer to one call
//   {event, payload}                                  broadcast event
//   {channel, message}                                per-call channel message
// Every call is settled exactly once by its answer; a failed call rejects
// with a BridgeError.

import { Channel, channelRegistry } from './channel';
import { BridgeError } from './errors';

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
    // Batches that arrived before the receiver was installed.
    __BRINDLECOT_EARLY__?: Incoming[];
    // Set by the native shell in the app's own page.
    __BRINDLECOT_NATIVE__?: boolean;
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
        reject(
          new BridgeError({
            kind: 'bridge',
            message: `The desktop app could not be reached: ${e instanceof Error ? e.message : String(e)}`,
          }),
        );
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
        else p.reject(BridgeError.from(msg.error));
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
  if (!window.__BRINDLECOT_NATIVE__) return null;
  const origin = window.location.origin;
  return { post: (m) => window.postMessage({ brindlecotIpc: m }, origin) };
}

/** Installs `ipc` as the receiver of native batches, taking any that came early. */
export function installReceiver(ipc: Ipc): void {
  window.__BRINDLECOT_IPC__ = { receive: (batch) => ipc.receive(batch) };
  const early = window.__BRINDLECOT_EARLY__;
  delete window.__BRINDLECOT_EARLY__;
  if (early?.length) ipc.receive(early);
}

export { Channel };
