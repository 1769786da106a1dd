// What the messaging area needs while an account is active, wherever the
// user is: presence, deliveries of the user's own messages (their delivered
// copies are loaded), and the side bar's unread signal for team chats.

import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, type ReactNode } from 'react';

import { realtimeConnectionState } from '../backend/client';
import { useTableChanges } from '../backend/realtime';
import { outbox } from '../bridge/commands';
import { chatKeys, useChats } from '../data/chats';
import { useNavigation } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import {
  followDeliveries,
  followEndings,
  keepDelivered,
  queuedMessages,
  usePending,
} from '../data/messaging/pending';
import { e2ee } from '../crypto';
import { PresenceProvider } from './presence';
import { messagingKeys, teamMessagesKey } from '../data/messaging/queries';
import { signalsUnread, useTeamChatUnread } from './unread';
import { logFailure } from '../lib/errors';

function Watchers() {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const userId = access.user.id;
  const chats = useChats(access.accountId);
  const teamChatIds = useMemo(
    () => new Set((chats.data ?? []).filter((c) => c.is_team_chat).map((c) => c.id)),
    [chats.data],
  );

  // What the outbox still holds of the user's messages (from before a
  // restart) shows in its threads again, under its delivery mark.
  const accountId = access.accountId;
  useEffect(() => {
    let live = true;
    outbox
      .list({ states: ['pending', 'in_flight', 'failed_terminal'], with_payload: true, limit: 500 })
      .then(({ rows }) => queuedMessages(rows, accountId, userId, (c, chat) => e2ee.read(c, chat)))
      .then((restored) => {
        if (live) usePending.getState().restore(restored);
      })
      .catch(logFailure('[messaging] Reading the queued messages back failed'));
    return () => {
      live = false;
    };
  }, [accountId, userId]);
  useEffect(() => followEndings(), []);

  useEffect(
    () =>
      followDeliveries((m) => {
        keepDelivered(m, userId, accountId);
        const conversation = m.conversation;
        const [kind, id] = [
          conversation.slice(0, conversation.indexOf(':')),
          conversation.slice(conversation.indexOf(':') + 1),
        ];
        if (kind === 'dm') {
          void queries.invalidateQueries({ queryKey: messagingKeys.thread(id) });
          void queries.invalidateQueries({ queryKey: messagingKeys.conversations(userId) });
        } else {
          void queries.invalidateQueries({ queryKey: teamMessagesKey(id) });
        }
      }),
    [queries, userId, accountId],
  );

  useTableChanges(
    `team-chat-activity:${access.accountId}`,
    { event: 'INSERT', table: 'desktop_messages' },
    (change) => {
      const row = change.new as { chat_id?: string; sender_id?: string | null };
      if (!row.chat_id) return;
      if (teamChatIds.has(row.chat_id))
        void queries.invalidateQueries({ queryKey: messagingKeys.teamUnread(access.accountId) });
      const nav = useNavigation.getState();
      const message = { chatId: row.chat_id, senderId: row.sender_id ?? null };
      const ctx = {
        userId,
        teamChatIds,
        view: nav.view,
        openChatId: useUiStore.getState().activeChatId,
        muted: useUiStore.getState().muted,
      };
      if (signalsUnread(message, ctx)) useTeamChatUnread.getState().raise();
    },
  );
  // A team chat someone adds the user to shows in the list at once.
  useTableChanges(
    `chat-membership:${userId}`,
    { event: 'INSERT', table: 'desktop_chat_members', filter: `user_id=eq.${userId}` },
    () => void queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) }),
  );
  // The realtime connection is the IM channel's connection: the native side
  // keeps its state (the status bar shows it). A connection that stays down
  // is reported at every look, so it turns from degraded to offline.
  useEffect(() => {
    let last: string | null = null;
    const look = () => {
      let state: string;
      try {
        state = realtimeConnectionState();
      } catch {
        return; // no backend client (yet)
      }
      const status =
        state === 'open' ? 'online' : state === 'connecting' ? 'connecting' : 'reconnecting';
      if (status === last && status !== 'reconnecting') return;
      last = status;
      outbox
        .setImConnection(status)
        .catch(logFailure('[messaging] Reporting the connection state failed'));
    };
    look();
    const timer = setInterval(look, 3000);
    return () => {
      clearInterval(timer);
      outbox
        .setImConnection('offline')
        .catch(logFailure('[messaging] Reporting the connection state failed'));
    };
  }, []);
  // A new account starts without the dot.
  useEffect(() => useTeamChatUnread.getState().clear(), [access.accountId]);
  return null;
}

export function MessagingProviders({ children }: { children: ReactNode }) {
  const access = useSessionAccess();
  return (
    <PresenceProvider
      key={`${access.accountId}:${access.user.id}`}
      accountId={access.accountId}
      userId={access.user.id}
    >
      <Watchers />
      {children}
    </PresenceProvider>
  );
}
