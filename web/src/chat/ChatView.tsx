// The AI chat view: the chat list on the left and, for the open chat, its
// header (title, provider and model, token estimate, rate limit), the
// context and danger banners, the messages, and the composer.

import { MessageSquare } from 'lucide-react';
import { useCallback, useEffect } from 'react';

import { useChats, useCreateChat, useDeleteChat, type ChatRow } from '../data/chats';
import { errorText } from '../lib/errors';
import { useToolCalls } from '../mcp/useToolCalls';
import { useSessionAccess } from '../session/access';
import { t } from '../ui/i18n';
import { useUiStore } from '../state/uiStore';
import { warmMarkdown } from '../ui/Markdown';
import { EmptyState, Loading } from '../ui/States';
import { ChatList, NO_CHATS } from './ChatList';
import { ChatPaneView } from './ChatPaneView';
import { useChatPane } from './useChatPane';

export function ChatView() {
  const access = useSessionAccess();
  const accountId = access.accountId;
  const activeChatId = useUiStore((s) => s.activeChatId);
  const chats = useChats(accountId);
  const tools = useToolCalls(accountId);

  const open = useCallback(
    (chatId: string | null) => useUiStore.getState().setActiveChat(chatId),
    [],
  );
  const create = useCreateChat(accountId);
  const deletion = useDeleteChat(accountId);
  const newChat = () => {
    // The chat that was open closes at once: what the user types next goes
    // into the new chat's composer, not the old one's while the row is made.
    const previous = useUiStore.getState().activeChatId;
    open(null);
    create.mutate(
      { ownerId: access.user.id },
      {
        onSuccess: (chat) => open(chat.id),
        onError: () => {
          if (useUiStore.getState().activeChatId === null) open(previous);
        },
      },
    );
  };
  const remove = async (chatId: string) => {
    await deletion.mutateAsync(chatId);
    if (useUiStore.getState().activeChatId === chatId) open(null);
  };

  // Once the view has settled, the Markdown parser is readied for the
  // first answer.
  useEffect(() => {
    const timer = setTimeout(warmMarkdown, 1500);
    return () => clearTimeout(timer);
  }, []);

  const chat = chats.data?.find((c) => c.id === activeChatId) ?? null;
  return (
    <div className="flex h-full min-h-0">
      <ChatList
        accountId={accountId}
        chats={chats.data}
        loading={chats.isLoading}
        error={chats.error ? errorText(chats.error) : null}
        activeChatId={activeChatId}
        creating={create.isPending}
        createError={create.error ? errorText(create.error) || 'Failed to create chat' : null}
        onNewChat={() => void newChat()}
        onOpen={open}
        onOpenMessage={(chatId, messageId) => {
          useUiStore.getState().focusMessage({ chatId, messageId });
          open(chatId);
        }}
        onDelete={remove}
      />
      {chat ? (
        <ChatPane key={chat.id} chat={chat} tools={tools} />
      ) : chats.isLoading ? (
        <div className="flex-1">
          <Loading centred />
        </div>
      ) : (
        <div className="flex-1">
          <EmptyState
            icon={MessageSquare}
            title={chats.data?.length ? t('chat.selectChat') : NO_CHATS}
          />
        </div>
      )}
    </div>
  );
}

function ChatPane({ chat, tools }: { chat: ChatRow; tools: ReturnType<typeof useToolCalls> }) {
  return <ChatPaneView {...useChatPane(chat, tools)} />;
}
