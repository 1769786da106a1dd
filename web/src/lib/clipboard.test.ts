import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createRetainingClipboard, type ClipboardAccess } from './clipboard';

function fakeClipboard() {
  const state = { text: null as string | null, failWrites: false, failReads: false };
  const access: ClipboardAccess = {
    writeText: vi.fn(async (t: string) => {
      if (state.failWrites) throw { kind: 'clipboard', message: 'no clipboard' };
      state.text = t;
    }),
    readText: vi.fn(async () => {
      if (state.failReads) throw new Error('unreadable');
      return state.text;
    }),
  };
  return { state, access };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('copy with retention', () => {
  it('clears the copied text after the retention period', async () => {
    const { state, access } = fakeClipboard();
    const clipboard = createRetainingClipboard(access);
    expect(await clipboard.copy('patient record', 300)).toBe(true);
    expect(state.text).toBe('patient record');
    await vi.advanceTimersByTimeAsync(299_000);
    expect(state.text).toBe('patient record');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state.text).toBe('');
  });

  it('leaves text the user copied meanwhile', async () => {
    const { state, access } = fakeClipboard();
    const clipboard = createRetainingClipboard(access);
    await clipboard.copy('secret', 10);
    state.text = 'copied elsewhere';
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state.text).toBe('copied elsewhere');
  });

  it('keeps one clearing pending: a new copy replaces the old one', async () => {
    const { state, access } = fakeClipboard();
    const clipboard = createRetainingClipboard(access);
    await clipboard.copy('first', 10);
    await vi.advanceTimersByTimeAsync(5_000);
    await clipboard.copy('second', 10);
    // The first copy's clearing would have run here.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(state.text).toBe('second');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(state.text).toBe('');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a failed write reports failure and sets no timer', async () => {
    const { state, access } = fakeClipboard();
    const clipboard = createRetainingClipboard(access);
    await clipboard.copy('kept', 10);
    state.failWrites = true;
    expect(await clipboard.copy('new', 10)).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    state.failWrites = false;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state.text).toBe('kept');
  });

  it('ignores a clipboard that cannot be read back', async () => {
    const { state, access } = fakeClipboard();
    const clipboard = createRetainingClipboard(access);
    await clipboard.copy('x', 1);
    state.failReads = true;
    await vi.advanceTimersByTimeAsync(1_000);
    await flush();
    expect(state.text).toBe('x');
  });
});
