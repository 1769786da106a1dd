import { describe, expect, it } from 'vitest';

import { Channel } from './channel';
import { BridgeError } from './errors';
import { createFakeBridge, CommandError } from './fake';
import { Ipc, installReceiver, webkitTransport } from './ipc';

describe('ipc', () => {
  it('settles each call with its own answer, in any order', async () => {
    const posted: string[] = [];
    const ipc = new Ipc({ post: (m) => posted.push(m) });
    const a = ipc.invoke('a');
    const b = ipc.invoke('b', { x: 1 });
    const [first, second] = posted.map((p) => JSON.parse(p));
    expect(second).toEqual({ id: 2, cmd: 'b', args: { x: 1 } });
    ipc.receive([
      { id: second.id, ok: false, error: { kind: 'validation', message: 'Token cannot be empty' } },
      { id: first.id, ok: true, result: 'A' },
      { id: first.id, ok: true, result: 'again' },
    ]);
    await expect(a).resolves.toBe('A');
    await expect(b).rejects.toBeInstanceOf(BridgeError);
    await expect(b).rejects.toMatchObject({ kind: 'validation', message: 'Token cannot be empty' });
    expect(ipc.pendingCalls).toBe(0);
  });

  it('rejects at once when the message cannot be posted', async () => {
    const ipc = new Ipc({
      post() {
        throw new Error('gone');
      },
    });
    await expect(ipc.invoke('x')).rejects.toMatchObject({
      kind: 'bridge',
      message: 'The desktop app could not be reached: gone',
    });
    expect(ipc.pendingCalls).toBe(0);
  });

  it('delivers events to listeners until they unlisten', () => {
    const ipc = new Ipc({ post() {} });
    const got: unknown[] = [];
    const stop = ipc.listen('outbox://delivered', (p) => got.push(p));
    ipc.receive({ event: 'outbox://delivered', payload: 1 });
    stop();
    ipc.receive({ event: 'outbox://delivered', payload: 2 });
    expect(got).toEqual([1]);
  });

  it('a failing listener does not keep the others from their event', () => {
    const ipc = new Ipc({ post() {} });
    const got: unknown[] = [];
    ipc.listen('e', () => {
      throw new Error('bad listener');
    });
    ipc.listen('e', (p) => got.push(p));
    const original = console.error;
    console.error = () => {};
    ipc.receive({ event: 'e', payload: 'x' });
    console.error = original;
    expect(got).toEqual(['x']);
  });
});

describe('the native shell wire', () => {
  it('takes batches that arrived before the receiver was installed, once', () => {
    const ipc = new Ipc({ post() {} });
    const seen: unknown[] = [];
    ipc.listen('deep-link://new-url', (p) => seen.push(p));
    window.__BRINDLECOT_EARLY__ = [{ event: 'deep-link://new-url', payload: ['a'] }];
    installReceiver(ipc);
    window.__BRINDLECOT_IPC__?.receive([{ event: 'deep-link://new-url', payload: ['b'] }]);
    expect(seen).toEqual([['a'], ['b']]);
    expect(window.__BRINDLECOT_EARLY__).toBeUndefined();
  });

  it('posts calls to its own window only inside the shell', () => {
    delete window.__BRINDLECOT_NATIVE__;
    expect(webkitTransport()).toBeNull();
    window.__BRINDLECOT_NATIVE__ = true;
    const posted: unknown[] = [];
    const spy = (e: MessageEvent) => posted.push(e.data);
    window.addEventListener('message', spy);
    try {
      webkitTransport()?.post('{"id":1}');
    } finally {
      delete window.__BRINDLECOT_NATIVE__;
    }
    return new Promise<void>((resolve) =>
      setTimeout(() => {
        window.removeEventListener('message', spy);
        expect(posted).toEqual([{ brindlecotIpc: '{"id":1}' }]);
        resolve();
      }, 20),
    );
  });
});

describe('channels through the fake bridge', () => {
  it('streams ordered channel messages before the answer', async () => {
    const fake = createFakeBridge();
    fake.handle('send_message_stream', (args, send) => {
      send(args.onEvent, { type: 'delta', text: 'He' });
      send(args.onEvent, { type: 'delta', text: 'llo' });
      return { request_id: 'r1' };
    });
    const seen: unknown[] = [];
    const ch = new Channel((m) => seen.push(m));
    const meta = await fake.ipc.invoke('send_message_stream', { request: {}, onEvent: ch });
    ch.close();
    expect(seen).toEqual([
      { type: 'delta', text: 'He' },
      { type: 'delta', text: 'llo' },
    ]);
    expect(meta).toEqual({ request_id: 'r1' });
    expect(fake.calls[0]?.args.onEvent).toEqual({ $channel: ch.id });
  });

  it('answers unknown commands and command errors as rejections', async () => {
    const fake = createFakeBridge();
    fake.handle('bda_outbox_status', () => {
      throw new CommandError({ kind: 'Disabled', detail: 'no key' });
    });
    await expect(fake.ipc.invoke('nope')).rejects.toMatchObject({
      kind: 'unknown_command',
      message: 'Command nope not found',
    });
    await expect(fake.ipc.invoke('bda_outbox_status', { args: {} })).rejects.toMatchObject({
      kind: 'Disabled',
      detail: 'no key',
      message: 'no key',
    });
  });
});

describe('bridge errors', () => {
  it.each([
    [
      'a dispatcher text of an older core',
      'Command x not found',
      'command',
      'Command x not found',
      false,
    ],
    [
      'an outbox refusal with its message',
      { kind: 'NotCancellable', detail: { id: 'r', state: 'in_flight' }, message: 'Being sent.' },
      'NotCancellable',
      'Being sent.',
      false,
    ],
    [
      'an outbox refusal of an older core (object detail)',
      { kind: 'NotCancellable', detail: { id: 'r', state: 'in_flight' } },
      'NotCancellable',
      'The command failed (NotCancellable)',
      false,
    ],
    [
      'a retryable gateway error',
      { kind: 'api', status: 429, message: 'slow', retryable: true },
      'api',
      'slow',
      true,
    ],
  ])('%s', (_what, wire, kind, message, retryable) => {
    const e = BridgeError.from(wire);
    expect(e).toBeInstanceOf(Error);
    expect({ kind: e.kind, message: e.message, retryable: e.retryable }).toEqual({
      kind,
      message,
      retryable,
    });
    expect(String(e)).not.toContain('[object Object]');
  });
});
