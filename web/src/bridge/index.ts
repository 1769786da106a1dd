// The only door from the web client to the native core. Views import typed
// functions from this folder; nothing else touches the IPC.

import { Channel } from './channel';
import { Ipc, installReceiver, webkitTransport, type EventHandler, type Unlisten } from './ipc';

let current: Ipc | null = null;

function unavailable(): Ipc {
  return new Ipc({
    post() {
      throw new Error('the native core is not available in this window');
    },
  });
}

/** The active IPC; created on first use from the webview's message handler. */
export function ipc(): Ipc {
  if (!current) {
    const transport = webkitTransport();
    current = transport ? new Ipc(transport) : unavailable();
    installReceiver(current);
  }
  return current;
}

/** Replaces the IPC (tests install the fake bridge's). */
export function setIpc(next: Ipc): void {
  current = next;
  installReceiver(next);
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return ipc().invoke<T>(cmd, args);
}

export function listen<T>(event: string, handler: EventHandler<T>): Unlisten {
  return ipc().listen(event, handler);
}

export { Channel };
export type { EventHandler, Unlisten };
