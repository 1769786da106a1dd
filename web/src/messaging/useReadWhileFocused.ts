// A conversation counts as read while it is open and the window has the
// focus: at once, whenever what it shows changes, and when the window comes
// back to the front.

import { useEffect } from 'react';

/** Calls `markRead` while `unread` holds and the window has the focus. */
export function useReadWhileFocused(unread: boolean, markRead: () => void): void {
  useEffect(() => {
    if (!unread) return;
    const mark = () => {
      if (document.hasFocus()) markRead();
    };
    mark();
    window.addEventListener('focus', mark);
    return () => window.removeEventListener('focus', mark);
  }, [unread, markRead]);
}
