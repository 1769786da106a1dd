import { afterEach, describe, expect, it } from 'vitest';

import { BridgeError } from '../bridge/errors';
import { createFakeBridge } from '../bridge/fake';
import { setIpc } from '../bridge/index';
import { errorText, logFailure } from './errors';

afterEach(() => setIpc(createFakeBridge().ipc));

describe('error texts', () => {
  it.each([
    [new Error('plain'), 'plain'],
    [BridgeError.from({ kind: 'NotFound', detail: { id: 'r' }, message: 'Gone.' }), 'Gone.'],
    [{ message: 'JWT expired', code: 'PGRST301' }, 'JWT expired'],
    ['text', 'text'],
    [{ kind: 'network' }, 'network'],
  ])('%j reads %s', (e, text) => expect(errorText(e)).toBe(text));
});

describe('failures that are logged, not shown', () => {
  it('go to the native log with what failed', async () => {
    const fake = createFakeBridge();
    setIpc(fake.ipc);
    fake.handle('shell:log', () => null);
    logFailure('[outbox] Reading the queue failed')(
      BridgeError.from({ kind: 'Disabled', message: 'The local message queue is unavailable' }),
    );
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls).toEqual([
      {
        cmd: 'shell:log',
        args: {
          level: 'warn',
          message: '[outbox] Reading the queue failed: The local message queue is unavailable',
        },
      },
    ]);
  });
});
