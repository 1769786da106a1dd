// The signed-in frame for the active account: the shell fed from the
// session access, and the tray's "New Chat", which creates a chat in the
// active account and opens it.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect } from 'react';

import { onChannelRejoined } from '../backend/realtime';
import { log } from '../bridge/desktop';
import { chatKeys, createChat } from '../data/chats';
import { checkForUpdate, installAllowedUpdate } from '../data/updates';
import { errorText } from '../lib/errors';
import { useTeamChatUnread } from '../live/unread';
import { navigate } from '../navigation/store';
import { useNotifications } from '../live/NotificationsProvider';
import { StatusBar } from '../outbox/StatusBar';
import { ToolStatusLines } from '../mcp/ToolStatusLines';
import { useSessionAccess } from '../session/access';
import { useTurns } from '../state/turns';
import type { ViewId } from '../navigation/views';
import { AppShell } from './AppShell';
import type { PaletteProps } from './views';

export function Frame({
  renderView,
  renderPalette,
}: {
  renderView?(id: ViewId): React.ReactNode;
  renderPalette?(props: PaletteProps): React.ReactNode;
}) {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const userId = access.user.id;
  const teamChatUnread = useTeamChatUnread((s) => s.unread);
  const { unreadCount } = useNotifications();

  // A channel the server had ended missed what happened meanwhile.
  useEffect(() => onChannelRejoined(() => void queries.invalidateQueries()), [queries]);
  // AI turns belong to the signed-in account: they end with it.
  useEffect(() => () => useTurns.getState().endSession(), [access.accountId]);

  const newChat = useCallback(
    async (accountId: string) => {
      try {
        const chat = await createChat({ accountId, ownerId: userId });
        void queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
        navigate('ai-chat', { chatId: chat.id });
      } catch (e) {
        log('warn', `[shell] New chat from the tray failed: ${errorText(e)}`);
      }
    },
    [queries, userId],
  );

  const checkUpdate = useCallback(
    () => checkForUpdate(access.accountId, access.getAccessToken),
    [access.accountId, access.getAccessToken],
  );

  return (
    <AppShell
      accounts={access.accounts.map((a) => ({ id: a.accountId, name: a.accountName }))}
      userId={userId}
      role={access.role}
      permissions={access.permissions}
      onSwitchAccount={access.switchAccount}
      onNewChat={(accountId) => void newChat(accountId)}
      renderView={renderView}
      renderPalette={renderPalette}
      statusBar={<StatusBar email={access.user.email ?? ''} toolLines={<ToolStatusLines />} />}
      unread={{ 'team-chat': teamChatUnread, notifications: unreadCount > 0 }}
      checkUpdate={checkUpdate}
      installUpdate={(version, onProgress) =>
        installAllowedUpdate(access.accountId, access.getAccessToken, version, onProgress)
      }
    />
  );
}
