// What the signed-in frame shares about notifications for the active
// account: the listed notifications with their dismissals (the side bar's
// dot reads `unreadCount`), and the notifier, which raises desktop
// notifications for mentions and direct messages.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';

import { useTableChanges } from '../backend/realtime';
import { log } from '../bridge/desktop';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { t } from '../ui/i18n';
import { offerUndo } from '../ui/Undo';
import {
  directMessageNotification,
  directMessageToNotify,
  mentionNotification,
  mentionToNotify,
  raiseDesktopNotification,
} from './desktop';
import { chatsQuery } from '../data/chats';
import type { AppNotification } from '../data/notifications/model';
import {
  dismissAllNotifications,
  dismissNotification,
  undismissNotifications,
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
  /** Why the last dismissal failed, or null. */
  actionError: string | null;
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
  actionError: null,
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
  const [actionError, setActionError] = useState<string | null>(null);
  // A dismissal can be taken back for a moment.
  const offerBack = (message: string, ids: string[]) =>
    offerUndo(message, async () => {
      await undismissNotifications(ids);
      await queries.invalidateQueries({ queryKey: key });
    });
  const failed = (what: string) => (e: unknown) => {
    log('warn', `[notifications] ${what} failed: ${errorText(e)}`);
    setActionError(t('notifications.dismissFailed'));
  };
  const { mutate: dismissOne, isPending: isDismissing } = useMutation({
    mutationFn: dismissNotification,
    onMutate: () => setActionError(null),
    onSuccess: (_, id) => {
      drop((n) => n.id !== id);
      offerBack(t('notifications.dismissedOne'), [id]);
    },
    onError: failed('Dismiss'),
  });
  const { mutate: dismissEvery, isPending: isDismissingAll } = useMutation({
    mutationFn: async (ids: string[]) => {
      await dismissAllNotifications(accountId);
      return ids;
    },
    onMutate: () => setActionError(null),
    onSuccess: (ids) => {
      drop(() => false);
      offerBack(t('notifications.clearedAll', { count: ids.length }), ids);
    },
    onError: failed('Dismiss all'),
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
      dismissAll: () => dismissEvery((notifications ?? []).map((n) => n.id)),
      isDismissingAll,
      actionError,
    }),
    [
      notifications,
      list.isLoading,
      list.error,
      dismissOne,
      isDismissing,
      dismissEvery,
      isDismissingAll,
      actionError,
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
  const queries = useQueryClient();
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
  const nameOf = (id: unknown) =>
    typeof id === 'string' && id ? access.displayName(id) : 'Someone';
  const chatOf = async (chatId: string) => {
    // The chat list is mostly in the cache already.
    const chats = await queries
      .fetchQuery({ ...chatsQuery(access.accountId), staleTime: 60_000 })
      .catch(() => []);
    const chat = chats.find((c) => c.id === chatId);
    return { id: chatId, title: chat?.title ?? null, isTeamChat: chat?.is_team_chat ?? true };
  };
  useTableChanges(
    `chat-banner:mentions:${access.accountId}`,
    { event: 'INSERT', table: 'desktop_messages' },
    (change) => {
      const row = change.new as Record<string, unknown>;
      if (!mentionToNotify(row, context())) return;
      void chatOf(String(row.chat_id)).then((chat) => {
        const n = mentionNotification(chat, nameOf(row.sender_id));
        return raiseDesktopNotification('mention', n.title, n.body, userId, undefined, n.tag);
      });
    },
  );
  useTableChanges(
    `chat-banner:dms:${access.accountId}`,
    { event: 'INSERT', table: 'desktop_direct_messages', filter: `recipient_id=eq.${userId}` },
    (change) => {
      const row = change.new as Record<string, unknown>;
      if (!directMessageToNotify(row, context())) return;
      const n = directMessageNotification(String(row.sender_id), nameOf(row.sender_id));
      void raiseDesktopNotification('direct_message', n.title, n.body, userId, undefined, n.tag);
    },
  );
  return null;
}
