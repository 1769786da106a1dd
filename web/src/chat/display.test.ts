import { describe, expect, it } from 'vitest';

import { createStreamDisplay } from './display';

function harness(step = 4) {
  const frames: (() => void)[] = [];
  const shown: string[] = [];
  const display = createStreamDisplay(
    (t) => shown.push(t),
    (cb) => frames.push(cb),
    () => frames.splice(0),
    step,
  );
  const runFrame = () => frames.shift()?.();
  return { display, shown, frames, runFrame };
}

describe('stream display', () => {
  it('draws once per frame however many deltas arrive', () => {
    const h = harness(100);
    h.display.set('a');
    h.display.set('ab');
    h.display.set('abc');
    expect(h.frames).toHaveLength(1);
    h.runFrame();
    expect(h.shown).toEqual(['abc']);
  });

  it('catches up a fast stream a step per frame and then settles', async () => {
    const h = harness(4);
    h.display.set('0123456789');
    let settled = false;
    void h.display.settled().then(() => (settled = true));
    while (h.frames.length) h.runFrame();
    await Promise.resolve();
    expect(h.shown).toEqual(['0123', '01234567', '0123456789']);
    expect(settled).toBe(true);
  });

  it('starts again when a retry empties the answer', () => {
    const h = harness(100);
    h.display.set('lost part');
    h.runFrame();
    h.display.set('');
    h.runFrame();
    h.display.set('new');
    h.runFrame();
    expect(h.shown).toEqual(['lost part', '', 'new']);
  });

  it('never splits a surrogate pair', () => {
    const h = harness(2);
    h.display.set('a😀b');
    while (h.frames.length) h.runFrame();
    expect(h.shown).toEqual(['a', 'a😀', 'a😀b']);
  });

  it('releases waiters on reset', async () => {
    const h = harness(1);
    h.display.set('long');
    const waiting = h.display.settled();
    h.display.reset();
    await expect(waiting).resolves.toBeUndefined();
  });
});
