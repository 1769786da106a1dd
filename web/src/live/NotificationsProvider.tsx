// What the signed-in frame shares about notifications for the active
// account: the listed notifications with their dismissals (the side bar's
// dot reads `unreadCount`), and the notifier, which raises desktop
// notifications for mentions and direct messages.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useContext, useMemo, type ReactNode } from 'react';

import { useTableChanges } from '../backend/realtime';
import { log } from '../bridge/desktop';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { directMessageToNotify, mentionToNotify, raiseDesktopNotification } from './desktop';
import type { AppNotification } from '../data/notifications/model';
import {
  dismissAllNotifications,
  dismissNotification,
  notificationsQuery,
  notificationKeys,
} from '../data/notifications/queries';

export interface NotificationsState {
  notifications: AppNotification[];
  unreadCount: number;
  isLoading: boolean;
  error: string | null;
  dismiss(id: string): void;
  isDismissing: boolean;
  dismissAll(): void;
  isDismissingAll: boolean;
}

const empty: NotificationsState = {
  notifications: [],
  unreadCount: 0,
  isLoading: false,
  error: null,
  dismiss: () => undefined,
  isDismissing: false,
  dismissAll: () => undefined,
  isDismissingAll: false,
};

const NotificationsContext = createContext<NotificationsState>(empty);

export function useNotifications(): NotificationsState {
  return useContext(NotificationsContext);
}

export function NotificationsProvider({ children }: { children: ReactNode }) {
  const { accountId } = useSessionAccess();
  const queries = useQueryClient();
  const key = notificationKeys.list(accountId);
  const list = useQuery(notificationsQuery(accountId));

  // Every new notification of the account reloads the list.
  useTableChanges(
    `notifications:${accountId}`,
    { event: 'INSERT', table: 'notifications', filter: `account_id=eq.${accountId}` },
    () => void queries.invalidateQueries({ queryKey: key }),
  );

  const drop = (keep: (n: AppNotification) => boolean) =>
    queries.setQueryData<AppNotification[]>(key, (old) => (old ?? []).filter(keep));
  const { mutate: dismissOne, isPending: isDismissing } = useMutation({
    mutationFn: dismissNotification,
    onSuccess: (_, id) => drop((n) => n.id !== id),
    onError: (e) => log('warn', `[notifications] Dismiss failed: ${errorText(e)}`),
  });
  const { mutate: dismissEvery, isPending: isDismissingAll } = useMutation({
    mutationFn: () => dismissAllNotifications(accountId),
    onSuccess: () => drop(() => false),
    onError: (e) => log('warn', `[notifications] Dismiss all failed: ${errorText(e)}`),
  });

  const notifications = list.data;
  const state = useMemo<NotificationsState>(
    () => ({
      notifications: notifications ?? [],
      unreadCount: notifications?.length ?? 0,
      isLoading: list.isLoading,
      error: list.error ? errorText(list.error) : null,
      dismiss: (id) => dismissOne(id),
      isDismissing,
      dismissAll: () => dismissEvery(),
      isDismissingAll,
    }),
    [
      notifications,
      list.isLoading,
      list.error,
      dismissOne,
      isDismissing,
      dismissEvery,
      isDismissingAll,
    ],
  );
  return (
    <NotificationsContext.Provider value={state}>
      <Notifier />
      {children}
    </NotificationsContext.Provider>
  );
}

/** Raises desktop notifications for mentions of the user and direct messages to them. */
function Notifier() {
  const access = useSessionAccess();
  const userId = access.user.id;
  const context = () => {
    const ui = useUiStore.getState();
    return {
      userId,
      openChatId: ui.activeChatId,
      openDmPartnerId: ui.activeDmPartnerId,
      members: access.members,
      muted: ui.muted,
    };
  };
  useTableChanges(
    `chat-banner:mentions:${access.accountId}`,
    { event: 'INSERT', table: 'desktop_messages' },
    (change) => {
      if (!mentionToNotify(change.new as Record<string, unknown>, context())) return;
      void raiseDesktopNotification('mention', 'Mention', 'You were mentioned in a chat', userId);
    },
  );
  useTableChanges(
    `chat-banner:dms:${access.accountId}`,
    { event: 'INSERT', table: 'desktop_direct_messages', filter: `recipient_id=eq.${userId}` },
    (change) => {
      if (!directMessageToNotify(change.new as Record<string, unknown>, context())) return;
      void raiseDesktopNotification(
        'direct_message',
        'New Message',
        'You have a new direct message',
        userId,
      );
    },
  );
  return null;
}
