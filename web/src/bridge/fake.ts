// An in-memory native core for tests: register command handlers, emit
// events, inspect the calls made.

import { channelRegistry } from './channel';
import { Ipc, type Transport } from './ipc';

export type FakeHandler = (
  args: Record<string, unknown>,
  send: (channelArg: unknown, message: unknown) => void,
) => unknown;

export class CommandError {
  constructor(readonly value: unknown) {}
}

export interface FakeBridge {
  ipc: Ipc;
  calls: { cmd: string; args: Record<string, unknown> }[];
  handle(cmd: string, handler: FakeHandler): void;
  emit(event: string, payload: unknown): void;
}

export function createFakeBridge(): FakeBridge {
  const handlers = new Map<string, FakeHandler>();
  const calls: FakeBridge['calls'] = [];
  // eslint-disable-next-line prefer-const
  let ipc: Ipc;
  const transport: Transport = {
    post(raw) {
      const { id, cmd, args } = JSON.parse(raw) as {
        id: number;
        cmd: string;
        args: Record<string, unknown>;
      };
      calls.push({ cmd, args });
      const handler = handlers.get(cmd);
      queueMicrotask(() => void answer());
      async function answer() {
        if (!handler) {
          ipc.receive({
            id,
            ok: false,
            error: { kind: 'unknown_command', message: `Command ${cmd} not found` },
          });
          return;
        }
        const send = (channelArg: unknown, message: unknown) => {
          const ch = (channelArg as { $channel?: string } | undefined)?.$channel;
          if (ch) channelRegistry.deliver(ch, message);
        };
        try {
          const result = await handler(args, send);
          ipc.receive({ id, ok: true, result: result ?? null });
        } catch (e) {
          ipc.receive({ id, ok: false, error: e instanceof CommandError ? e.value : String(e) });
        }
      }
    },
  };
  ipc = new Ipc(transport);
  return {
    ipc,
    calls,
    handle: (cmd, h) => handlers.set(cmd, h),
    emit: (event, payload) => ipc.receive({ event, payload }),
  };
}
