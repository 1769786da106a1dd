import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { e2ee } from '../crypto';
import { useMessageTexts } from './chats';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const sealed = (id: string) => ({ id, content: { iv: 'aXY=', ciphertext: id } });

describe('the texts of an encrypted chat', () => {
  it('keeps what it read on screen while a refetch is read, and adds the new rows once read', async () => {
    let release = () => undefined as void;
    let gate = Promise.resolve();
    vi.spyOn(e2ee, 'read').mockImplementation(async (content) => {
      await gate;
      return `text of ${(content as { ciphertext: string }).ciphertext}`;
    });
    const first = [sealed('a')];
    const { result, rerender } = renderHook(({ rows }) => useMessageTexts(rows, 'chat'), {
      initialProps: { rows: first },
    });
    expect(result.current.shown).toBe(false);
    await act(async () => undefined);
    expect(result.current).toMatchObject({ ready: true, shown: true });

    // A refetch brings one more row; its read waits.
    gate = new Promise<void>((r) => (release = r));
    rerender({ rows: [sealed('a'), sealed('b')] });
    expect(result.current.ready).toBe(false);
    expect(result.current.shown).toBe(true);
    expect(result.current.texts.get('a')).toBe('text of a');
    expect(result.current.texts.has('b')).toBe(false);

    await act(async () => release());
    expect(result.current.texts.get('b')).toBe('text of b');
  });

  it('shows nothing as read when the first read failed', async () => {
    vi.spyOn(e2ee, 'read').mockRejectedValue(new Error('no key'));
    const rows = [sealed('a')];
    const { result } = renderHook(() => useMessageTexts(rows, 'chat'));
    await act(async () => undefined);
    expect(result.current).toMatchObject({ ready: true, shown: false, failed: true });
  });
});
