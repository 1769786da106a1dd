// What the streaming bubble shows: the answer received so far, drawn once
// per frame. A stream that arrives faster than it can be drawn is shown a
// step at a time, and the step follows what drawing costs: it grows while a
// frame's drawing stays under the budget and shrinks when it goes over, so
// no frame stalls on a large jump of Markdown (the first frames, before the
// page's script is warm, cost several times the later ones). Between frames
// the display hands what the next frame will show to `prepare`, in short
// tasks of their own, so work that can be done ahead of drawing (parsing
// Markdown) is not part of the frame: a frame draws only as far as the
// preparing has got, and text beyond waits for it. `settled` resolves once
// the display has caught up.

import { log } from '../bridge/desktop';
import { errorText } from '../lib/errors';

type Frame = (callback: () => void) => number;

export interface StreamDisplay {
  /** The whole answer so far (a retry starts it again from ""). */
  set(text: string): void;
  /** Resolves when everything set so far is on show. */
  settled(): Promise<void>;
  /** Stops drawing and releases those waiting. */
  reset(): void;
}

export interface DisplayPacing {
  frame: Frame;
  cancel: (id: number) => void;
  /** Runs a task after the current one (between frames). */
  later: (callback: () => void) => void;
  /** Milliseconds, for timing each frame's drawing. */
  now: () => number;
  /** Characters shown in the first frame that is behind. */
  firstStep: number;
  minStep: number;
  maxStep: number;
  /** What one frame's drawing may take, in milliseconds. */
  budgetMs: number;
  /** What preparing ahead may take between two frames (in tasks of its own), in milliseconds. */
  sliceMs: number;
}

/**
 * Does ahead what drawing `ahead` will need, piece by piece until `timeUp()`
 * says the task has had its time; returns how much of `ahead` (from its
 * start) is ready to draw, `ahead.length` when everything is.
 */
export type Prepare = (ahead: string, timeUp: () => boolean) => number;

export const DEFAULT_PACING: DisplayPacing = {
  frame: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
  later: (cb) => setTimeout(cb, 0),
  now: () => performance.now(),
  firstStep: 1024,
  minStep: 512,
  maxStep: 4096,
  budgetMs: 3,
  sliceMs: 2,
};

export function createStreamDisplay(
  show: (text: string) => void,
  pacing: Partial<DisplayPacing> = {},
  prepare?: Prepare,
): StreamDisplay {
  const { frame, cancel, later, now, firstStep, minStep, maxStep, budgetMs, sliceMs } = {
    ...DEFAULT_PACING,
    ...pacing,
  };
  let target = '';
  let shown = 0;
  let step = firstStep;
  let pending: number | null = null;
  let waiters: (() => void)[] = [];
  let preparing = false;
  let onShow = '';

  // What the next frame will show (a step on, not between the halves of a
  // surrogate pair).
  const nextEnd = () => {
    const next = Math.min(target.length, shown + step);
    const code = target.charCodeAt(next);
    return next < target.length && code >= 0xdc00 && code <= 0xdfff ? next - 1 : next;
  };

  // Preparing that fails is given up: the frames draw everything as it
  // comes, as they would with no preparing, rather than wait for it.
  let preparer = prepare;
  const readyIn = (text: string, timeUp: () => boolean) => {
    if (!preparer) return text.length;
    try {
      return preparer(text, timeUp);
    } catch (e) {
      preparer = undefined;
      log('warn', `[chat] Preparing the answer for drawing failed: ${errorText(e)}`);
      return text.length;
    }
  };

  // What the preparing has taken since the last frame: together with the
  // frame's own drawing it is the page's work per frame, so it stops at its
  // share and the next frame sets it going again.
  let spent = 0;
  const prepareNext = () => {
    if (!preparer || preparing || spent >= sliceMs) return;
    preparing = true;
    later(() => {
      preparing = false;
      if (shown >= target.length) return;
      const started = now();
      const left = sliceMs - spent;
      const text = target.slice(0, nextEnd());
      const ready = readyIn(text, () => now() - started >= left);
      spent += now() - started;
      if (ready < text.length) prepareNext();
    });
  };

  const release = () => {
    const ready = waiters;
    waiters = [];
    for (const done of ready) done();
  };

  // How far the next frame may draw: up to its step, and no further than
  // what is ready (asking does none of the preparing).
  const drawable = () => {
    const end = nextEnd();
    return Math.max(
      shown,
      Math.min(
        end,
        readyIn(target.slice(0, end), () => true),
      ),
    );
  };

  const tick = () => {
    pending = null;
    spent = 0;
    const behind = target.length - shown >= step;
    const next = drawable();
    const full = next - shown === step;
    shown = next;
    const started = now();
    // A frame that waited for the preparing has nothing new to draw.
    const text = target.slice(0, shown);
    if (text !== onShow) show((onShow = text));
    // Only a full step says what a step costs; a frame that caught up
    // with a slow stream, or waited for the preparing, drew less.
    if (behind && full) {
      const took = now() - started;
      const fitting = took > 0 ? (step * budgetMs) / took : step * 2;
      step = Math.round(
        Math.min(maxStep, Math.max(minStep, step / 2, Math.min(step * 2, fitting))),
      );
    }
    if (shown < target.length) {
      pending = frame(tick);
      prepareNext();
    } else release();
  };

  return {
    set(text) {
      target = text;
      shown = Math.min(shown, text.length);
      if (pending === null) {
        spent = 0;
        pending = frame(tick);
        prepareNext();
      }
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
      onShow = '';
      step = firstStep;
      release();
    },
  };
}

/**
 * The text being streamed, for the one part of the page that draws it: a
 * frame's new text re-renders the streaming bubble alone, not the view
 * around it. Shaped for React's `useSyncExternalStore`.
 */
export interface LiveText {
  get(): string;
  set(text: string): void;
  subscribe(listener: () => void): () => void;
}

export function createLiveText(): LiveText {
  let text = '';
  const listeners = new Set<() => void>();
  return {
    get: () => text,
    set(next) {
      if (next === text) return;
      text = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
