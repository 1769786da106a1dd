// Team chats: the list with its creation form, the open chat (the owner
// renames it by clicking the title and may delete it), its gap marks and
// messages, and the members panel.

import { useQueryClient } from '@tanstack/react-query';
import { LogOut, Plus, Trash2, UserPlus, X } from 'lucide-react';
import { useCallback, useMemo, useState } from 'react';

import { useChats, useDeleteChat, useRenameChat, type ChatRow } from '../data/chats';
import { IdentityChangedError, type EncryptionMode } from '../crypto';
import type { PersonTrust } from '../crypto/identity';
import { errorText } from '../lib/errors';
import { requestNavigation } from '../navigation/store';
import { useOutboxEvents } from '../outbox/OutboxEventsProvider';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { ConfirmDialog } from '../ui/Dialog';
import { t } from '../ui/i18n';
import { ProtectionBadge, ProtectionNotice, useProtection } from './Protection';
import { KeyChangeNotices, usePeopleTrust, VerifyPerson } from './Trust';
import { InlineEdit } from '../ui/InlineEdit';
import { EmptyState } from '../ui/States';
import { MemberPicker } from './DirectMessages';
import { displayName, matchMembers, pickerName } from '../data/messaging/model';
import { chatConversation, usePending } from '../data/messaging/pending';
import {
  sendTeamMessage,
  useChatMemberChanges,
  useChatMembers,
  useCreateTeamChat,
  useLeaveChat,
  useMarkChatRead,
  useTeamChatUnreadCounts,
  useTeamMessages,
  teamMessagesKey,
} from '../data/messaging/queries';
import { ConversationThread } from './ConversationThread';
import { useConversation } from './useConversation';
import type { ConversationRef } from '../data/messaging/conversation';
import { MuteToggle } from './MuteToggle';
import {
  NoSearchMatch,
  ThreadSearchField,
  ThreadSearchToggle,
  useThreadSearch,
} from './ThreadSearch';
import { useReadWhileFocused } from './useReadWhileFocused';
import { UnreadCount } from './UnreadCount';
import { useFocusedMessage, useThreadMessages } from './useThreadMessages';
import { OfflineCopyBadge } from '../ui/OfflineCopyBadge';
import { Checkbox, Input } from '../ui/Field';

/** The account's team chats, newest first. */
export function useTeamChats(accountId: string) {
  const chats = useChats(accountId);
  const teamChats = useMemo(() => chats.data?.filter((c) => c.is_team_chat), [chats.data]);
  return { ...chats, data: teamChats };
}

function CreateForm({ onDone }: { onDone(chatId: string | null): void }) {
  const access = useSessionAccess();
  const creation = useCreateTeamChat(access.accountId, access.user.id);
  const [title, setTitle] = useState('');
  const [search, setSearch] = useState('');
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const creating = creation.isPending;
  const error = creation.error ? errorText(creation.error) : null;
  const found = matchMembers(access.members, search, new Set([access.user.id]));
  const toggle = (id: string) =>
    setPicked((p) => {
      const next = new Set(p);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const create = () =>
    creation.mutate({ title: title.trim(), memberIds: [...picked] }, { onSuccess: onDone });
  const field =
    'h-7 rounded-md border border-bc-border bg-bc-surface px-2 text-sm outline-none focus:border-bc-accent';
  return (
    <div className="flex flex-col gap-1.5 border-b border-bc-border p-2">
      <Input
        autoFocus
        aria-label={t('chat.title')}
        placeholder={t('messaging.chatTitle')}
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        className={field}
      />
      <Input
        aria-label={t('messaging.searchMembers')}
        placeholder={t('messaging.searchMembersPlaceholder')}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        className={field}
      />
      <ul className="max-h-40 overflow-y-auto">
        {found.map((m) => (
          <li key={m.userId}>
            <label className="flex cursor-pointer items-center gap-2 rounded px-1.5 py-1 text-sm hover:bg-bc-surface-hover">
              <Checkbox checked={picked.has(m.userId)} onChange={() => toggle(m.userId)} />
              <span className="truncate">{pickerName(access.memberById, m.userId)}</span>
              {picked.has(m.userId) && <span className="ml-auto text-bc-accent">✓</span>}
            </label>
          </li>
        ))}
      </ul>
      {error && (
        <p role="alert" className="text-xs text-bc-danger">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-1.5">
        <Button size="sm" variant="ghost" onClick={() => onDone(null)}>
          {t('common.cancel')}
        </Button>
        <Button
          size="sm"
          disabled={!title.trim() || picked.size === 0 || creating}
          onClick={create}
        >
          {t('messaging.create')}
        </Button>
      </div>
    </div>
  );
}

export function TeamChatList() {
  const access = useSessionAccess();
  const chats = useTeamChats(access.accountId);
  const unread = useTeamChatUnreadCounts(access.accountId);
  const activeChatId = useUiStore((s) => s.activeChatId);
  const [creating, setCreating] = useState(false);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center justify-between px-3 py-2">
        <h3 className="text-sm font-semibold text-bc-text-muted">{t('messaging.teamChats')}</h3>
        <Button
          size="icon"
          variant="ghost"
          aria-label={t('messaging.newTeamChat')}
          title={t('messaging.newTeamChat')}
          onClick={() => setCreating((c) => !c)}
        >
          <Plus size={14} aria-hidden />
        </Button>
      </div>
      {creating && (
        <CreateForm
          onDone={(id) => {
            setCreating(false);
            if (id) useUiStore.getState().setActiveChat(id);
          }}
        />
      )}
      <ul
        aria-label={t('messaging.teamChatsList')}
        className="min-h-0 flex-1 overflow-y-auto px-1.5"
      >
        {chats.isLoading ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">{t('common.loading')}</li>
        ) : !chats.data?.length ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">{t('messaging.noTeamChatsYet')}</li>
        ) : (
          chats.data.map((c) => (
            <li key={c.id}>
              <Button
                variant="row"
                size="none"
                aria-current={c.id === activeChatId ? 'true' : undefined}
                onClick={() => useUiStore.getState().setActiveChat(c.id)}
                className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-base ${
                  c.id === activeChatId
                    ? 'bg-bc-accent-light text-bc-accent'
                    : 'text-bc-text hover:bg-bc-surface-hover'
                }`}
              >
                <span className="min-w-0 flex-1 truncate">{c.title || 'New Chat'}</span>
                {c.project_id && <Badge tone="muted">{t('messaging.project')}</Badge>}
                <UnreadCount count={unread.data?.get(c.id)?.count ?? 0} />
              </Button>
            </li>
          ))
        )}
      </ul>
    </div>
  );
}

/** The chat's title, renamed by a click; a refused rename says why beside it. */
export function TitleEditor({ chat, canEdit }: { chat: ChatRow; canEdit: boolean }) {
  const rename = useRenameChat(chat.account_id);
  const save = (next: string) => rename.mutate({ chatId: chat.id, title: next });
  return (
    <>
      <InlineEdit
        value={chat.title ?? ''}
        placeholder={t('chat.newChat')}
        label={t('chat.title')}
        hint={t('chat.rename')}
        openOn="click"
        onSave={canEdit ? save : undefined}
      />
      {rename.error && (
        <span role="alert" className="truncate text-xs text-bc-danger">
          {errorText(rename.error)}
        </span>
      )}
    </>
  );
}

function MembersPanel({
  chat,
  people,
  mode,
}: {
  chat: ChatRow;
  /** The members' trust, for "Verify" and the verified mark. */
  people: ReadonlyMap<string, PersonTrust>;
  mode: EncryptionMode | null;
}) {
  const access = useSessionAccess();
  const members = useChatMembers(chat.id);
  const changes = useChatMemberChanges(access.accountId, chat.id, access.user.id);
  const [adding, setAdding] = useState(false);
  const error = changes.error ? errorText(changes.error) : null;
  const isOwner = chat.owner_id === access.user.id;
  const inChat = new Set([chat.owner_id, ...(members.data ?? []).map((m) => m.userId)]);
  return (
    <aside
      aria-label={t('messaging.members')}
      className="flex w-[200px] shrink-0 flex-col border-l border-bc-border bg-bc-surface-alt"
    >
      <div className="flex items-center justify-between px-3 py-2">
        <h3 className="text-sm font-semibold text-bc-text-muted">{t('messaging.members')}</h3>
        {isOwner && (
          <Button
            size="icon"
            variant="ghost"
            aria-label={t('messaging.addMember')}
            title={t('messaging.addMember')}
            onClick={() => setAdding((a) => !a)}
          >
            <UserPlus size={14} aria-hidden />
          </Button>
        )}
      </div>
      {adding && (
        <MemberPicker
          placeholder={t('messaging.search')}
          exclude={inChat}
          onPick={(userId) => {
            setAdding(false);
            changes.add(userId);
          }}
        />
      )}
      {error && (
        <p role="alert" className="px-3 py-1 text-xs text-bc-danger">
          {error}
        </p>
      )}
      {members.isLoading ? (
        <p className="px-3 text-sm text-bc-text-muted">{t('common.loading')}</p>
      ) : (
        <ul className="min-h-0 flex-1 overflow-y-auto px-1.5">
          {(members.data ?? []).map((m) => (
            <li
              key={m.userId}
              className="group flex items-center gap-1 rounded-md px-1.5 py-1 hover:bg-bc-surface-hover"
            >
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm text-bc-text">
                  {pickerName(access.memberById, m.userId)}
                </div>
                <div className="text-xs text-bc-text-muted">
                  {m.userId === chat.owner_id ? 'owner' : m.role}
                </div>
              </div>
              {mode && mode !== 'rls_only' && m.userId !== access.user.id && (
                <VerifyPerson person={people.get(m.userId)} />
              )}
              {isOwner && m.userId !== chat.owner_id && (
                <Button
                  variant="row"
                  size="none"
                  aria-label={t('messaging.removeMember')}
                  title={t('messaging.removeMember')}
                  onClick={() => changes.remove(m.userId)}
                  className="rounded p-0.5 text-bc-text-muted hover:text-bc-danger"
                >
                  <X size={12} aria-hidden />
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}

export function TeamChatPane() {
  const access = useSessionAccess();
  const protection = useProtection(access.accountId);
  const queries = useQueryClient();
  const userId = access.user.id;
  const chats = useTeamChats(access.accountId);
  const deletion = useDeleteChat(access.accountId);
  const activeChatId = useUiStore((s) => s.activeChatId);
  const chat = chats.data?.find((c) => c.id === activeChatId) ?? null;
  const chatId = chat?.id ?? null;
  const messages = useTeamMessages(chatId);
  const members = useChatMembers(chatId);
  const { gaps } = useOutboxEvents();
  const [confirming, setConfirming] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const leave = useLeaveChat(access.accountId);

  // "@" offers the chat's other members.
  const memberRows = members.data;
  const mentionables = useMemo(
    () =>
      (memberRows ?? []).flatMap((m) => {
        const member = access.memberById.get(m.userId);
        return member && m.userId !== userId ? [member] : [];
      }),
    [memberRows, access.memberById, userId],
  );
  const conversation = chatId ? chatConversation(chatId) : '';
  const search = useThreadSearch(conversation);
  const unread = useTeamChatUnreadCounts(access.accountId);
  const readState = chatId ? unread.data?.get(chatId) : undefined;
  const list = useThreadMessages(messages.data, conversation, chatId, {
    search: search.text,
    readSince: readState ? readState.readSince : undefined,
    place: chatId ?? undefined,
    copy: chat ? { kind: 'team', id: chat.id, title: chat.title ?? '' } : undefined,
    loadFailed: messages.isError || messages.failureCount > 0,
  });
  const people = usePeopleTrust(
    useMemo(
      () => [...(memberRows ?? []).map((m) => m.userId), ...(chat ? [chat.owner_id] : [])],
      [memberRows, chat],
    ),
  );

  const ref: ConversationRef | null = useMemo(
    () => (chatId ? { kind: 'chat', accountId: access.accountId, userId, chatId } : null),
    [chatId, access.accountId, userId],
  );
  const features = useConversation({
    conversation: ref,
    messages: list.messages,
    stored: messages.data?.rows,
    nameOf: useCallback(
      (id: string | null) =>
        id === userId ? t('messaging.you') : displayName(access.memberById, id),
      [userId, access.memberById],
    ),
    refresh: useCallback(
      () => void queries.invalidateQueries({ queryKey: teamMessagesKey(chatId) }),
      [queries, chatId],
    ),
    getAccessToken: access.getAccessToken,
  });

  // The chat counts as read while it is open and the window has the focus:
  // on opening, as messages arrive, and when the window comes to the front.
  const unreadHere = readState?.count ?? 0;
  const { mutate: markRead } = useMarkChatRead(access.accountId);
  const markThisRead = useCallback(() => {
    if (chatId) markRead(chatId);
  }, [chatId, markRead]);
  useReadWhileFocused(!!chatId && unreadHere > 0, markThisRead);

  const focus = useFocusedMessage((f) => !!chatId && f.chatId === chatId);
  if (!chat) return <EmptyState title={t('messaging.selectATeamChat')} />;
  const isOwner = chat.owner_id === userId;
  const memberCount = members.data?.length ?? 0;
  return (
    <div className="flex h-full min-w-0 flex-1">
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="@container flex min-h-[48px] items-center gap-3 border-b border-bc-border px-4">
          <div className="flex min-w-[6rem] flex-1 items-center gap-3">
            <TitleEditor chat={chat} canEdit={isOwner} />
            {chat.project_id && (
              <Button variant="row" size="none" onClick={() => requestNavigation('projects')}>
                <Badge tone="muted">{t('messaging.project')}</Badge>
              </Button>
            )}
            <span className="shrink-0 whitespace-nowrap text-sm text-bc-text-muted">
              {t('messaging.memberCount', { count: memberCount })}
            </span>
          </div>
          {list.offline && <OfflineCopyBadge />}
          <ProtectionBadge mode={protection} />
          <ThreadSearchToggle search={search} />
          <MuteToggle conversation={chatConversation(chat.id)} />
          {isOwner ? (
            <Button
              size="sm"
              variant="danger-outline"
              className="shrink-0"
              title={t('messaging.deleteChat')}
              onClick={() => setConfirming(true)}
            >
              <Trash2 size={13} aria-hidden />
              <span className="sr-only @lg:not-sr-only">{t('messaging.deleteChat')}</span>
            </Button>
          ) : (
            <Button
              size="sm"
              variant="outline"
              className="shrink-0"
              title={t('messaging.leaveChat')}
              onClick={() => setLeaving(true)}
            >
              <LogOut size={13} aria-hidden />
              <span className="sr-only @lg:not-sr-only">{t('messaging.leaveChat')}</span>
            </Button>
          )}
        </header>
        <ProtectionNotice key={chat.id} mode={protection} />
        <KeyChangeNotices people={people} mode={protection} />
        <ThreadSearchField search={search} matches={list.messages.length} />
        <ConversationThread
          threadKey={chat.id}
          conversation={conversation}
          features={features}
          earlier={list.earlier}
          onShowEarlier={list.showEarlier}
          userId={userId}
          nameOf={(id) => displayName(access.memberById, id)}
          gaps={gaps.get(chat.id) ?? []}
          focus={focus}
          onCancelled={(id) => usePending.getState().remove(id)}
          loading={
            (messages.isLoading || unread.isLoading || list.reading) && !list.fromCopy ? (
              <p className="text-sm">{t('common.loading')}</p>
            ) : null
          }
          empty={<NoSearchMatch search={search} />}
          mentionables={mentionables}
          onSend={(text, files) =>
            features
              .send(text, files, (body, extras) =>
                sendTeamMessage(
                  { accountId: access.accountId, userId },
                  chat.id,
                  body,
                  queries,
                  extras,
                ),
              )
              .catch((e: unknown) => {
                // A member's key changed: said with their name; the text stays in the field.
                if (e instanceof IdentityChangedError)
                  throw new Error(
                    t('protection.keyChangedHint', { name: access.displayName(e.userId) }),
                  );
                throw e;
              })
          }
        />
      </div>
      <MembersPanel chat={chat} people={people} mode={protection} />
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={t('messaging.deleteChat')}
        description={t('messaging.deleteThisTeamChat')}
        confirmLabel={t('messaging.delete')}
        destructive
        onConfirm={async () => {
          await deletion.mutateAsync(chat.id);
          useUiStore.getState().setActiveChat(null);
        }}
      />
      <ConfirmDialog
        open={leaving}
        onOpenChange={setLeaving}
        title={t('messaging.leaveChat')}
        description={t('messaging.leaveThisTeamChat')}
        confirmLabel={t('messaging.leave')}
        onConfirm={async () => {
          await leave.mutateAsync(chat.id);
          useUiStore.getState().setActiveChat(null);
        }}
      />
    </div>
  );
}
