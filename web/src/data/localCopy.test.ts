import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setIpc } from '../bridge';
import { CommandError, createFakeBridge, type FakeBridge } from '../bridge/fake';
import {
  closeLocalCopy,
  flush,
  forgetChat,
  handOver,
  openLocalCopy,
  type LocalMessageIn,
} from './localCopy';

let bridge: FakeBridge;
let stored: { id: string; text: string }[][];
let failNext = false;
beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  stored = [];
  failNext = false;
  bridge.handle('local_copy_settings', () => ({ retention: 'all', owner_changed: false }));
  bridge.handle('local_copy_wipe', () => ({ removed: 0 }));
  bridge.handle('local_copy_store', (a) => {
    if (failNext) {
      failNext = false;
      throw new CommandError({ kind: 'sql', message: 'disk I/O error' });
    }
    stored.push((a.args as { messages: { id: string; text: string }[] }).messages);
    return { stored: 1, skipped: 0 };
  });
});
afterEach(() => closeLocalCopy());

const message = (id: string, text: string): LocalMessageIn => ({
  kind: 'dm',
  conversationId: 'a:b',
  id,
  senderId: 'a',
  role: null,
  text,
  createdAt: '2026-12-18T10:00:00Z',
});
const sent = () => stored.map((batch) => batch.map((m) => `${m.id}:${m.text}`));

describe('handing messages to the local copy', () => {
  it('sends each message once, again only when it changed', async () => {
    await openLocalCopy('me', ['acc']);
    handOver('acc', [message('m1', 'hello'), message('m2', 'there')]);
    handOver('acc', [message('m1', 'hello')]);
    await flush();
    handOver('acc', [message('m1', 'hello'), message('m2', 'there, edited')]);
    await flush();
    expect(sent()).toEqual([['m1:hello', 'm2:there'], ['m2:there, edited']]);
  });

  it('hands over again what a failed call did not keep', async () => {
    await openLocalCopy('me', ['acc']);
    failNext = true;
    handOver('acc', [message('m1', 'hello')]);
    await flush();
    handOver('acc', [message('m1', 'hello')]);
    await flush();
    expect(sent()).toEqual([['m1:hello']]);
  });

  it('keeps nothing before the copy is open, and takes it once it is', async () => {
    handOver('acc', [message('m1', 'early')]);
    await flush();
    expect(sent()).toEqual([]);
    await openLocalCopy('me', ['acc']);
    handOver('acc', [message('m1', 'early')]);
    await flush();
    expect(sent()).toEqual([['m1:early']]);
  });

  it('forgets a chat deleted or left, whichever view kept its messages', async () => {
    await openLocalCopy('me', ['acc']);
    const removed: unknown[] = [];
    bridge.handle('local_copy_remove', (a) => {
      removed.push(a.args);
      return { removed: 0 };
    });
    forgetChat('acc', 'c1');
    await vi.waitFor(() => expect(removed).toHaveLength(2));
    expect(removed).toEqual([
      { account_id: 'acc', kind: 'ai', conversation_id: 'c1' },
      { account_id: 'acc', kind: 'team', conversation_id: 'c1' },
    ]);
  });

  it('opens the copy for the user, wiping the accounts they left', async () => {
    await openLocalCopy('me', ['acc', 'other']);
    expect(bridge.calls.map((c) => [c.cmd, c.args.args])).toEqual([
      ['local_copy_settings', { user_id: 'me' }],
      ['local_copy_wipe', { keep_accounts: ['acc', 'other'] }],
    ]);
    await closeLocalCopy();
    expect(bridge.calls.at(-1)).toEqual({
      cmd: 'local_copy_wipe',
      args: { args: { forget_owner: true } },
    });
  });
});
