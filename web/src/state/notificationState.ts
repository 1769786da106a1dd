// What desktop notifications may do right now: the system's permission and
// the tray's mute switch. The notifications of the views read it.

import { create } from 'zustand';

import { onNativeEvent } from '../bridge/commands';
import { notifications, type NotificationPermission } from '../bridge/desktop';

interface NotificationState {
  permission: NotificationPermission | 'unknown';
  muted: boolean;
}

export const useNotificationState = create<NotificationState>()(() => ({
  permission: 'unknown',
  muted: false,
}));

/**
 * Asks for the permission (once, when it is not granted yet) and follows the
 * tray's mute switch. Returns the unsubscribe. Failures leave notifications off.
 */
export function prepareNotifications(): () => void {
  // The webview's own answer counts when it has one; else the desktop's.
  const webview = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  const known: Promise<NotificationPermission> =
    webview === 'granted' || webview === 'denied'
      ? Promise.resolve(webview)
      : notifications.permission();
  known
    .then((p) => (p === 'granted' ? p : notifications.requestPermission()))
    .then((permission) => useNotificationState.setState({ permission }))
    .catch(() => useNotificationState.setState({ permission: 'denied' }));
  return onNativeEvent('tray://muted', ({ muted }) => useNotificationState.setState({ muted }));
}
