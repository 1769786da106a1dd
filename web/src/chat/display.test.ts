import { describe, expect, it } from 'vitest';

import { createStreamDisplay } from './display';

function harness(step = 4, cost: (added: number) => number = () => 0) {
  const frames: (() => void)[] = [];
  const shown: string[] = [];
  let time = 0;
  const display = createStreamDisplay(
    (t) => {
      // Drawing costs what the frame added.
      time += cost(t.length - (shown.at(-1)?.length ?? 0));
      shown.push(t);
    },
    (cb) => frames.push(cb),
    () => frames.splice(0),
    step,
    () => time,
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

  it('draws smaller steps while drawing is slow, and larger ones again once it is fast', () => {
    let slow = true;
    const h = harness(4096, (added) => (slow ? added / 100 : 1));
    h.display.set('x'.repeat(40_000));
    for (let i = 0; i < 6; i++) h.runFrame();
    const added = h.shown.map((t, i) => t.length - (h.shown[i - 1]?.length ?? 0));
    // 4096 chars cost 41 ms, 2048 cost 20 ms, 1024 cost 10 ms: within budget.
    expect(added).toEqual([4096, 2048, 1024, 1024, 1024, 1024]);
    slow = false;
    for (let i = 0; i < 3; i++) h.runFrame();
    const after = h.shown.map((t, i) => t.length - (h.shown[i - 1]?.length ?? 0)).slice(6);
    expect(after).toEqual([1024, 2048, 4096]);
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
