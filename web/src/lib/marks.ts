// Start-up marks: "brindlecot:sign-in" and "brindlecot:frame" once the first
// frame that shows the screen has been drawn, set once per page load as a
// performance mark and written to the log with the times of the page load,
// where the start-up benchmark reads them (and anyone asking why a start
// was slow).

import { log } from '../bridge/desktop';

export type ScreenMark = 'brindlecot:sign-in' | 'brindlecot:frame';

const marked = new Set<ScreenMark>();

/** Marks `name` after the next frame is drawn (two animation frames from now). */
export function markDrawn(name: ScreenMark): void {
  if (marked.has(name) || typeof performance?.mark !== 'function') return;
  marked.add(name);
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const mark = performance.mark(name);
      const nav = performance.getEntriesByType('navigation')[0] as
        PerformanceNavigationTiming | undefined;
      const origin = Math.round(performance.timeOrigin);
      log(
        'info',
        `[startup] ${name} drawn: origin=${origin} dcl=${Math.round(nav?.domContentLoadedEventEnd ?? 0)} drawn=${Math.round(mark.startTime)}`,
      );
    }),
  );
}
