import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { e2ee } from '../crypto';
import { SessionAccessContext, type SessionAccess } from '../session/access';
import { matchesSearch, THREAD_PAGE, useThreadMessages } from './useThreadMessages';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const access = {
  user: { id: 'me' },
  members: [],
  memberById: new Map(),
} as unknown as SessionAccess;
const wrapper = ({ children }: { children: ReactNode }) => (
  <SessionAccessContext value={access}>{children}</SessionAccessContext>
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
