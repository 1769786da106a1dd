import { describe, expect, it } from 'vitest';

import { createStreamDisplay } from './display';

// `cost(text)` is what drawing `text` takes on the harness's clock.
function harness(step = 4, cost: (text: string) => number = () => 0, pacing = {}) {
  const frames: (() => void)[] = [];
  const shown: string[] = [];
  let clock = 0;
  const display = createStreamDisplay(
    (t) => {
      clock += cost(t);
      shown.push(t);
    },
    {
      frame: (cb) => frames.push(cb),
      cancel: () => frames.splice(0),
      now: () => clock,
      firstStep: step,
      minStep: step,
      maxStep: step,
      ...pacing,
    },
  );
  const runFrame = () => frames.shift()?.();
  const steps = () => shown.map((t, i) => t.length - (shown[i - 1]?.length ?? 0));
  return { display, shown, frames, runFrame, steps };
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

  describe('paces a stream that is ahead by what drawing costs', () => {
    const pacing = { firstStep: 1024, minStep: 256, maxStep: 4096, budgetMs: 12 };
    const long = 'x'.repeat(60_000);

    it('settles on the step that fits the budget', () => {
      // 100 characters cost 1 ms: 1,200 fit.
      let drawn = 0;
      const h = harness(
        1024,
        (t) => {
          const ms = (t.length - drawn) / 100;
          drawn = t.length;
          return ms;
        },
        pacing,
      );
      h.display.set(long);
      while (h.frames.length) h.runFrame();
      expect(h.shown.at(-1)).toBe(long);
      const steps = h.steps();
      expect(steps[0]).toBe(1024);
      for (const step of steps.slice(2, -1)) expect(step).toBeCloseTo(1200, -1);
    });

    it.each([
      ['a slow frame halves the step, down to the minimum', () => 500, [1024, 512, 256, 256]],
      ['a quick frame doubles it, up to the maximum', () => 0.1, [1024, 2048, 4096, 4096]],
    ])('%s', (_, cost, expected) => {
      const h = harness(1024, cost, pacing);
      h.display.set(long);
      for (let i = 0; i < 4; i++) h.runFrame();
      expect(h.steps()).toEqual(expected);
    });

    it('keeps the step when a frame drew less than a step (a stream slower than the screen)', () => {
      const h = harness(1024, () => 500, pacing);
      h.display.set('x'.repeat(100));
      h.runFrame();
      h.display.set(long);
      h.runFrame();
      expect(h.steps()).toEqual([100, 1024]);
    });

    it('starts again from the first step after a reset', () => {
      const h = harness(1024, () => 500, pacing);
      h.display.set(long);
      h.runFrame();
      h.runFrame();
      h.display.reset();
      h.display.set(long);
      h.runFrame();
      // Shown lengths: 1,024, then 512 more, then 1,024 of the new answer.
      expect(h.shown.map((t) => t.length)).toEqual([1024, 1536, 1024]);
    });
  });

  describe('prepares what the next frame shows, between frames', () => {
    // `work` is what preparing one call takes on the harness's clock.
    function preparing(work = 0, sliceMs = 8) {
      const tasks: (() => void)[] = [];
      const prepared: string[] = [];
      let clock = 0;
      let done = true;
      // How much of any text is ready once the preparing is not done.
      let ready = 0;
      const frames: (() => void)[] = [];
      const shown: string[] = [];
      const display = createStreamDisplay(
        (t) => shown.push(t),
        {
          frame: (cb) => frames.push(cb),
          cancel: () => frames.splice(0),
          later: (cb) => tasks.push(cb),
          now: () => clock,
          firstStep: 4,
          minStep: 4,
          maxStep: 4,
          sliceMs,
        },
        (ahead, timeUp) => {
          const readyNow = done ? ahead.length : Math.min(ready, ahead.length);
          // The frame asking how far it may draw (its time is up at once).
          if (timeUp()) return readyNow;
          prepared.push(ahead);
          clock += work;
          return readyNow;
        },
      );
      return {
        display,
        prepared,
        shown,
        runTasks: () => {
          while (tasks.length) tasks.shift()!();
        },
        runFrame: () => frames.shift()?.(),
        setDone: (d: boolean) => (done = d),
        setReady: (n: number) => {
          done = false;
          ready = n;
        },
        tasks,
      };
    }

    it('hands over, before each frame, the text that frame will show', () => {
      const h = preparing();
      h.display.set('0123456789');
      h.runTasks();
      h.runFrame();
      h.runTasks();
      h.runFrame();
      h.runTasks();
      h.runFrame();
      h.runTasks();
      expect(h.prepared).toEqual(['0123', '01234567', '0123456789']);
      expect(h.shown).toEqual(['0123', '01234567', '0123456789']);
    });

    it('draws only as far as the preparing has got; the rest waits for it', () => {
      const h = preparing();
      h.setReady(2);
      h.display.set('0123456789');
      h.runFrame();
      h.runFrame();
      expect(h.shown).toEqual(['01']);
      h.setDone(true);
      h.runFrame();
      h.runFrame();
      expect(h.shown).toEqual(['01', '012345', '0123456789']);
    });

    it('gives the preparing up when it fails, and draws everything as it comes', async () => {
      const frames: (() => void)[] = [];
      const shown: string[] = [];
      const display = createStreamDisplay(
        (t) => shown.push(t),
        {
          frame: (cb) => frames.push(cb),
          later: (cb) => cb(),
          firstStep: 4,
          minStep: 4,
          maxStep: 4,
        },
        () => {
          throw new Error('parser broke');
        },
      );
      display.set('0123456789');
      while (frames.length) frames.shift()!();
      expect(shown).toEqual(['0123', '01234567', '0123456789']);
      await display.settled();
    });

    it.each([
      ['goes on in another task while the preparing is not done', 0, false, 3],
      ['stops once the preparing says it is done', 0, true, 1],
    ])('%s', (_, work, done, calls) => {
      const h = preparing(work);
      h.setDone(done);
      h.display.set('0123456789');
      for (let i = 0; i < 3; i++) h.tasks.shift()?.();
      expect(h.prepared).toHaveLength(calls);
    });

    it('prepares no more than its share between two frames, and goes on after the next', () => {
      const h = preparing(5);
      h.setReady(0);
      h.display.set('0123456789');
      for (let i = 0; i < 4; i++) h.tasks.shift()?.();
      // 5 ms a call against a share of 8: a second task, then it waits for the frame.
      expect(h.prepared).toHaveLength(2);
      expect(h.tasks).toHaveLength(0);
      h.runFrame();
      h.runTasks();
      expect(h.prepared).toHaveLength(4);
    });

    it('tells the preparing when its task has had its time', () => {
      const seen: boolean[] = [];
      let clock = 0;
      const display = createStreamDisplay(
        () => undefined,
        { frame: () => 0, later: (cb) => cb(), now: () => clock, sliceMs: 8 },
        (_, timeUp) => {
          for (let i = 0; i < 3; i++) {
            seen.push(timeUp());
            clock += 5;
          }
          return 4;
        },
      );
      display.set('text');
      expect(seen).toEqual([false, false, true]);
    });

    it('prepares nothing once everything is on show', () => {
      const h = preparing();
      h.display.set('01');
      h.runFrame();
      h.runTasks();
      expect(h.prepared).toEqual([]);
    });
  });
});
