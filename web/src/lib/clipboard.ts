// Copying text that may hold personal data: the copy is taken back out of
// the clipboard after a retention period, unless the user has copied
// something else meanwhile.

import { clipboard } from '../bridge/desktop';

export interface ClipboardAccess {
  writeText(text: string): Promise<unknown>;
  readText(): Promise<string | null>;
}

export interface RetainingClipboard {
  /**
   * Writes `text` and schedules its clearing after `retentionSeconds`.
   * Resolves false (and schedules nothing) when the write fails. A new copy
   * replaces the clearing pending for the previous one.
   */
  copy(text: string, retentionSeconds: number): Promise<boolean>;
  /** Drops the pending clearing, if any. */
  cancel(): void;
}

type Timer = ReturnType<typeof setTimeout>;

export function createRetainingClipboard(
  access: ClipboardAccess,
  // Called as plain functions: WebKit refuses setTimeout with another `this`.
  timers: { set(fn: () => void, ms: number): Timer; clear(t: Timer): void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (t) => clearTimeout(t),
  },
): RetainingClipboard {
  let pending: Timer | null = null;
  // Copies are numbered so a slow write cannot take the slot of a later copy.
  let latest = 0;

  const cancel = () => {
    if (pending !== null) timers.clear(pending);
    pending = null;
  };

  const clearIfStill = async (text: string) => {
    try {
      // Only what we put there is taken away.
      if ((await access.readText()) === text) await access.writeText('');
    } catch {
      // A clipboard that cannot be read or cleared is left as it is.
    }
  };

  return {
    async copy(text, retentionSeconds) {
      const mine = ++latest;
      cancel();
      try {
        await access.writeText(text);
      } catch {
        return false;
      }
      if (mine !== latest) return true;
      const timer = timers.set(
        () => {
          if (pending === timer) pending = null;
          void clearIfStill(text);
        },
        Math.max(0, retentionSeconds) * 1000,
      );
      pending = timer;
      return true;
    },
    cancel,
  };
}

/** Platform default of the retention period, in seconds. */
export const DEFAULT_CLIPBOARD_RETENTION_SECONDS = 300;

/** The process-wide clipboard for copies of message text. */
export const messageClipboard: RetainingClipboard = createRetainingClipboard({
  writeText: clipboard.writeText,
  readText: clipboard.readText,
});
