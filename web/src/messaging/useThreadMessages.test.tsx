import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setIpc } from '../bridge';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { e2ee } from '../crypto';
import { closeLocalCopy, flush, openLocalCopy } from '../data/localCopy';
import { SessionAccessContext, type SessionAccess } from '../session/access';
import { matchesSearch, THREAD_PAGE, useThreadMessages } from './useThreadMessages';

let bridge: FakeBridge;
let queries: QueryClient;
beforeEach(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
  queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const access = {
  user: { id: 'me' },
  accountId: 'acc',
  members: [],
  memberById: new Map(),
} as unknown as SessionAccess;
const wrapper = ({ children }: { children: ReactNode }) => (
  <QueryClientProvider client={queries}>
    <SessionAccessContext value={access}>{children}</SessionAccessContext>
  </QueryClientProvider>
);

/** `count` sealed rows, oldest first; the reader answers "text {n}" when released. */
function sealedThread(count: number) {
  const rows = Array.from({ length: count }, (_, i) => ({
    id: `m${i}`,
    sender_id: 'them',
    content: { ciphertext: `c${i}`, n: i },
    created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(),
  }));
  const asked: number[] = [];
  // Reads wait until the test lets them through.
  let gate = Promise.resolve();
  let open = () => undefined as void;
  const hold = () => {
    gate = new Promise<void>((r) => (open = r));
  };
  vi.spyOn(e2ee, 'read').mockImplementation(async (content) => {
    const n = (content as { n: number }).n;
    asked.push(n);
    await gate;
    return `text ${n}`;
  });
  const release = () => act(async () => open());
  return { loaded: { rows, startedAt: 1 }, asked, hold, release };
}

describe('a long encrypted thread', () => {
  it('reads only its newest page at first, and the next one when asked', async () => {
    const { loaded, asked, hold, release } = sealedThread(THREAD_PAGE * 2 + 10);
    hold();
    const { result } = renderHook(() => useThreadMessages(loaded, 'dm:them', null), { wrapper });
    // Nothing is shown as an empty bubble while the page is read.
    expect(result.current.messages).toEqual([]);
    expect(result.current.reading).toBe(true);
    await release();
    expect(result.current.reading).toBe(false);
    expect(result.current.messages.map((m) => m.text)).toEqual(
      Array.from({ length: THREAD_PAGE }, (_, i) => `text ${THREAD_PAGE + 10 + i}`),
    );
    expect(Math.min(...asked)).toBe(THREAD_PAGE + 10);
    expect(result.current.earlier).toBe(THREAD_PAGE + 10);

    hold();
    act(() => {
      result.current.showEarlier();
    });
    // The page on screen stays while the earlier one is read.
    expect(result.current.messages).toHaveLength(THREAD_PAGE);
    await release();
    expect(result.current.messages).toHaveLength(THREAD_PAGE * 2);
    expect(result.current.messages[0]!.text).toBe('text 10');
    expect(result.current.earlier).toBe(10);
  });

  it('opens another conversation on its newest page again', async () => {
    const { loaded } = sealedThread(THREAD_PAGE * 3);
    const { result, rerender } = renderHook(
      ({ conversation }) => useThreadMessages(loaded, conversation, null),
      { wrapper, initialProps: { conversation: 'dm:a' } },
    );
    await act(async () => undefined);
    act(() => {
      result.current.showEarlier();
    });
    await act(async () => undefined);
    expect(result.current.earlier).toBe(THREAD_PAGE);
    rerender({ conversation: 'dm:b' });
    await act(async () => undefined);
    expect(result.current.earlier).toBe(THREAD_PAGE * 2);
  });
});

describe('searching a conversation', () => {
  it('reads every message of the thread, not the newest page, and shows those that hold the search', async () => {
    const { loaded, asked, release } = sealedThread(THREAD_PAGE * 3);
    const { result } = renderHook(
      () => useThreadMessages(loaded, 'dm:them', null, { search: 'text 1' }),
      {
        wrapper,
      },
    );
    await release();
    expect(Math.min(...asked)).toBe(0);
    expect(result.current.earlier).toBe(0);
    expect(result.current.messages.map((m) => m.text)).toEqual([
      'text 1',
      ...Array.from({ length: 10 }, (_, i) => `text ${10 + i}`),
    ]);
  });

  it.each([
    ['any case', 'Meeting at TEN', 'ten', true],
    ['any accents', 'Déjà vu at the café', 'deja vu', true],
    ['surrounding spaces', 'Budget', '  budget ', true],
    ['nothing typed', 'anything', '   ', true],
    ['a word that is not there', 'Budget', 'plan', false],
  ])('matches %s', (_, text, search, found) => {
    expect(matchesSearch(text, search)).toBe(found);
  });
});

describe('unread team-chat messages', () => {
  it.each([
    ['since the user last read it', '2026-01-01T00:05:30Z', ['m6', 'm7']],
    ['since the chat began', null, ['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7']],
  ])('are those of others %s', async (_, readSince, unread) => {
    const { loaded, release } = sealedThread(8);
    const { result } = renderHook(() => useThreadMessages(loaded, 'chat:c1', 'c1', { readSince }), {
      wrapper,
    });
    await release();
    expect(result.current.messages.filter((m) => m.unread).map((m) => m.id)).toEqual(unread);
  });
});

describe('senders', () => {
  it('marks a message whose sender does not check out, and a signed one stored twice', async () => {
    const signed = (mid: string) => ({ ciphertext: 'c', sig: { message_id: mid } });
    const rows = [
      { id: 'good', content: signed('m-1') },
      { id: 'forged', content: { ciphertext: 'c' } },
      { id: 'replayed', content: signed('m-1') },
      { id: 'unchecked', content: signed('m-2') },
    ].map((r, i) => ({
      ...r,
      sender_id: 'them',
      created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(),
    }));
    vi.spyOn(e2ee, 'read').mockResolvedValue('text');
    const check = vi.spyOn(e2ee, 'checkSender').mockImplementation(async (content) => {
      const c = content as { sig?: { message_id: string } };
      if (!c.sig) return 'unverified';
      // The backend could not be reached for this one: no verdict.
      return c.sig.message_id === 'm-2' ? null : 'signed';
    });
    const { result } = renderHook(
      () => useThreadMessages({ rows, startedAt: 1 }, 'dm:them', null, { place: 'me:them' }),
      { wrapper },
    );
    await vi.waitFor(() =>
      expect(result.current.messages.filter((m) => m.unverified).map((m) => m.id)).toEqual([
        'forged',
        'replayed',
      ]),
    );
    expect(check).toHaveBeenCalledWith(rows[0]!.content, {
      place: 'me:them',
      senderId: 'them',
      createdAt: rows[0]!.created_at,
    });
  });
});

describe('the local copy', () => {
  const copy = { kind: 'dm' as const, id: 'me:them', title: 'Them' };
  /** A copy that is open, with what `local_copy_open` answers. */
  async function openCopy(kept: { id: string; text: string; extra?: object }[] = []) {
    const stored: { account_id: string; messages: { id: string; text: string }[] }[] = [];
    const removed: unknown[] = [];
    bridge.handle('local_copy_settings', () => ({ retention: 'all', owner_changed: false }));
    bridge.handle('local_copy_wipe', () => ({ removed: 0 }));
    bridge.handle('local_copy_store', (a) => {
      stored.push(a.args as (typeof stored)[number]);
      return { stored: 1, skipped: 0 };
    });
    bridge.handle('local_copy_remove', (a) => {
      removed.push(a.args);
      return { removed: 0 };
    });
    bridge.handle('local_copy_open', () => ({
      messages: kept.map((m, i) => ({
        id: m.id,
        sender_id: 'them',
        role: null,
        text: m.text,
        created_at: Date.UTC(2026, 0, 1, 0, i),
        version: 0,
        extra: m.extra ?? null,
      })),
      title: 'Them',
      more: false,
    }));
    await openLocalCopy('me', ['acc']);
    return { stored, removed };
  }
  afterEach(async () => {
    bridge.handle('local_copy_wipe', () => ({ removed: 0 }));
    await closeLocalCopy();
  });

  it('receives what was read, decrypted, and drops what the backend no longer has', async () => {
    const { stored, removed } = await openCopy();
    const { loaded, release } = sealedThread(3);
    renderHook(() => useThreadMessages(loaded, 'dm:them', null, { copy }), { wrapper });
    await release();
    await act(async () => flush());
    const messages = stored.flatMap((b) => b.messages);
    expect(messages.map((m) => [m.id, m.text])).toEqual([
      ['m0', 'text 0'],
      ['m1', 'text 1'],
      ['m2', 'text 2'],
    ]);
    expect(stored[0]!.account_id).toBe('acc');
    await waitFor(() =>
      expect(removed).toEqual([
        {
          account_id: 'acc',
          kind: 'dm',
          conversation_id: 'me:them',
          except: ['m0', 'm1', 'm2'],
          before: 1,
        },
      ]),
    );
  });

  it.each([
    ['while the backend is read', false, false],
    ['when the backend cannot be read', true, true],
  ])('shows its newest messages %s', async (_, loadFailed, offline) => {
    await openCopy([
      { id: 'k1', text: 'kept one' },
      { id: 'k2', text: 'kept two', extra: { edited: true } },
    ]);
    const { result } = renderHook(
      () => useThreadMessages(undefined, 'dm:them', null, { copy, loadFailed }),
      { wrapper },
    );
    await waitFor(() => expect(result.current.messages).toHaveLength(2));
    expect(result.current.messages.map((m) => [m.id, m.text, !!m.edited])).toEqual([
      ['k1', 'kept one', false],
      ['k2', 'kept two', true],
    ]);
    expect(result.current.fromCopy).toBe(true);
    expect(result.current.offline).toBe(offline);
  });

  it('gives way to the backend’s messages once they are read', async () => {
    await openCopy([{ id: 'm0', text: 'an older text' }]);
    const { loaded, hold, release } = sealedThread(2);
    hold();
    const { result, rerender } = renderHook(
      ({ rows }) => useThreadMessages(rows, 'dm:them', null, { copy }),
      { wrapper, initialProps: { rows: undefined as typeof loaded | undefined } },
    );
    await waitFor(() => expect(result.current.fromCopy).toBe(true));
    // Rows that are still being decrypted do not blank the copy's.
    rerender({ rows: loaded });
    expect(result.current.messages.map((m) => m.text)).toEqual(['an older text']);
    await release();
    expect(result.current.fromCopy).toBe(false);
    expect(result.current.messages.map((m) => m.text)).toEqual(['text 0', 'text 1']);
  });
});
