// What the streaming bubble shows: the answer received so far, drawn once
// per frame. A stream that arrives faster than it can be drawn is shown at
// most `step` more characters a frame, so no frame has to draw a large jump
// of Markdown at once; `settled` resolves once the display has caught up.

type Frame = (callback: () => void) => number;

export interface StreamDisplay {
  /** The whole answer so far (a retry starts it again from ""). */
  set(text: string): void;
  /** Resolves when everything set so far is on show. */
  settled(): Promise<void>;
  /** Stops drawing and releases those waiting. */
  reset(): void;
}

export const CHARACTERS_PER_FRAME = 4096;

export function createStreamDisplay(
  show: (text: string) => void,
  frame: Frame = (cb) => requestAnimationFrame(cb),
  cancel: (id: number) => void = (id) => cancelAnimationFrame(id),
  step = CHARACTERS_PER_FRAME,
): StreamDisplay {
  let target = '';
  let shown = 0;
  let pending: number | null = null;
  let waiters: (() => void)[] = [];

  const release = () => {
    const ready = waiters;
    waiters = [];
    for (const done of ready) done();
  };

  const tick = () => {
    pending = null;
    let next = Math.min(target.length, shown + step);
    // Never between the two halves of a surrogate pair.
    const code = target.charCodeAt(next);
    if (next < target.length && code >= 0xdc00 && code <= 0xdfff) next--;
    shown = next;
    show(target.slice(0, shown));
    if (shown < target.length) pending = frame(tick);
    else release();
  };

  return {
    set(text) {
      target = text;
      shown = Math.min(shown, text.length);
      if (pending === null) pending = frame(tick);
    },
    settled() {
      if (pending === null && shown >= target.length) return Promise.resolve();
      return new Promise((resolve) => waiters.push(resolve));
    },
    reset() {
      if (pending !== null) cancel(pending);
      pending = null;
      target = '';
      shown = 0;
      release();
    },
  };
}
