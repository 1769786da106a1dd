// Direct messages: the list of conversations (with the member picker for a
// new one, presence dots and unread counts) and the open thread with its
// partner's presence. Opening a thread marks the partner's messages read.

import { useQueryClient } from '@tanstack/react-query';
import { MessageSquarePlus } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';

import { logFailure } from '../lib/errors';
import { useOutboxEvents } from '../outbox/OutboxEventsProvider';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { Button } from '../ui/Button';
import {
  directPlace,
  IdentityChangedError,
  recipientWithoutDevice,
  RecipientWithoutDeviceError,
} from '../crypto';
import { KeyChangeNotices, usePeopleTrust, VerifyPerson } from './Trust';
import { t } from '../ui/i18n';
import { ProtectionBadge, ProtectionNotice, useProtection } from './Protection';
import { EmptyState } from '../ui/States';
import {
  displayName,
  dmConversationId,
  hasUnreadFrom,
  matchMembers,
  pickerName,
} from '../data/messaging/model';
import { dmConversation, usePending } from '../data/messaging/pending';
import { STATUS_WORD, statusOf, usePresence } from '../live/presence';
import { PresenceDot } from './PresenceDot';
import {
  catchUpDirectMessages,
  messagingKeys,
  sendDirectMessage,
  useDmChanges,
  useDmConversations,
  useDmThread,
  useMarkThreadRead,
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
import { Input } from '../ui/Field';

export function MemberPicker({
  exclude,
  onPick,
  placeholder = 'Search members…',
}: {
  exclude: ReadonlySet<string>;
  onPick(userId: string): void;
  placeholder?: string;
}) {
  const access = useSessionAccess();
  const [search, setSearch] = useState('');
  const found = matchMembers(access.members, search, exclude);
  return (
    <div className="flex flex-col gap-1 border-b border-bc-border p-2">
      <Input
        fieldSize="sm"
        autoFocus
        value={search}
        placeholder={placeholder}
        aria-label={placeholder.replace('…', '')}
        onChange={(e) => setSearch(e.target.value)}
        className="h-7 rounded-md border border-bc-border bg-bc-surface px-2 text-sm outline-none focus:border-bc-accent"
      />
      <ul className="max-h-48 overflow-y-auto">
        {found.map((m) => (
          <li key={m.userId}>
            <Button
              variant="row"
              size="none"
              onClick={() => onPick(m.userId)}
              className="w-full truncate rounded px-2 py-1 text-left text-sm hover:bg-bc-surface-hover"
            >
              {pickerName(access.memberById, m.userId)}
            </Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function DmList() {
  const access = useSessionAccess();
  const userId = access.user.id;
  const conversations = useDmConversations(userId);
  const { entries } = usePresence();
  const partnerId = useUiStore((s) => s.activeDmPartnerId);
  const [picking, setPicking] = useState(false);
  useDmChanges(userId, access.accountId);
  // The chosen partner is forgotten when the list is left.
  useEffect(() => () => useUiStore.getState().setActiveDmPartner(null), []);
  const open = (id: string) => {
    setPicking(false);
    useUiStore.getState().setActiveDmPartner(id);
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center justify-between px-3 py-2">
        <h3 className="text-sm font-semibold text-bc-text-muted">{t('messaging.conversations')}</h3>
        <Button
          size="icon"
          variant="ghost"
          aria-label={t('messaging.newMessage')}
          title={t('messaging.newMessage')}
          onClick={() => setPicking((p) => !p)}
        >
          <MessageSquarePlus size={14} aria-hidden />
        </Button>
      </div>
      {picking && <MemberPicker exclude={new Set([userId])} onPick={open} />}
      <ul
        aria-label={t('messaging.conversations')}
        className="min-h-0 flex-1 overflow-y-auto px-1.5"
      >
        {conversations.isLoading ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">{t('common.loading')}</li>
        ) : !conversations.data?.length ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">
            {t('messaging.noConversationsYet')}
          </li>
        ) : (
          conversations.data.map((c) => (
            <li key={c.partnerId}>
              <Button
                variant="row"
                size="none"
                aria-current={c.partnerId === partnerId ? 'true' : undefined}
                onClick={() => open(c.partnerId)}
                className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-base ${
                  c.partnerId === partnerId
                    ? 'bg-bc-accent-light text-bc-accent'
                    : 'text-bc-text hover:bg-bc-surface-hover'
                }`}
              >
                <PresenceDot status={statusOf(entries, c.partnerId)} />
                <span className="min-w-0 flex-1 truncate">
                  {displayName(access.people, c.partnerId)}
                </span>
                <UnreadCount count={c.unreadCount} />
              </Button>
            </li>
          ))
        )}
      </ul>
    </div>
  );
}

export function DmThread() {
  const access = useSessionAccess();
  const protection = useProtection(access.accountId);
  const queries = useQueryClient();
  const userId = access.user.id;
  const partnerId = useUiStore((s) => s.activeDmPartnerId);
  const thread = useDmThread(userId, partnerId);
  const { entries } = usePresence();
  const { gaps } = useOutboxEvents();

  // The partner's messages count as read while their thread is open and
  // the window has the focus: on opening, as they arrive, and when the
  // window comes back to the front.
  const { mutate: markRead } = useMarkThreadRead(userId);
  const rows = thread.data?.rows;
  const markThisRead = useCallback(() => {
    if (partnerId) markRead(partnerId);
  }, [partnerId, markRead]);
  useReadWhileFocused(!!partnerId && hasUnreadFrom(rows, partnerId), markThisRead);

  // Each read of the thread (opening, a new message, a reconnection) brings
  // the conversation's sequence up to date, so missed messages show as gaps.
  const readAt = thread.dataUpdatedAt;
  useEffect(() => {
    if (!partnerId || !readAt) return;
    catchUpDirectMessages(dmConversationId(userId, partnerId)).catch(
      logFailure('[messaging] Catching up with the conversation failed'),
    );
  }, [partnerId, userId, readAt]);

  const conversation = partnerId ? dmConversation(partnerId) : '';
  const search = useThreadSearch(conversation);
  const partnerLabel = partnerId ? displayName(access.people, partnerId) : '';
  const view = useThreadMessages(thread.data, conversation, null, {
    search: search.text,
    place: partnerId ? directPlace(userId, partnerId) : undefined,
    copy: partnerId
      ? { kind: 'dm', id: dmConversationId(userId, partnerId), title: partnerLabel }
      : undefined,
    loadFailed: thread.isError || thread.failureCount > 0,
  });
  const people = usePeopleTrust(partnerId ? [partnerId] : []);
  const ref: ConversationRef | null = useMemo(
    () => (partnerId ? { kind: 'dm', accountId: access.accountId, userId, partnerId } : null),
    [partnerId, access.accountId, userId],
  );
  const features = useConversation({
    conversation: ref,
    messages: view.messages,
    stored: rows,
    nameOf: useCallback(
      (id: string | null) => (id === userId ? t('messaging.you') : displayName(access.people, id)),
      [userId, access.people],
    ),
    refresh: useCallback(
      () => void queries.invalidateQueries({ queryKey: messagingKeys.thread(partnerId) }),
      [queries, partnerId],
    ),
    getAccessToken: access.getAccessToken,
  });

  const focus = useFocusedMessage((f) => !!partnerId && f.dmPartnerId === partnerId);
  if (!partnerId) return <EmptyState title={t('messaging.selectAConversation')} />;
  const status = statusOf(entries, partnerId);
  const partnerName = displayName(access.people, partnerId);
  return (
    <div className="flex h-full min-w-0 flex-1 flex-col">
      <header className="@container flex min-h-[48px] items-center gap-3 border-b border-bc-border px-4">
        <h2 className="min-w-[6rem] flex-1 truncate text-md font-semibold text-bc-text">
          {t('nav.teamChat')} · {partnerName}
        </h2>
        <span className="flex shrink-0 items-center gap-1.5 whitespace-nowrap text-sm text-bc-text-muted">
          <PresenceDot status={status} />
          {STATUS_WORD[status]}
        </span>
        {view.offline && <OfflineCopyBadge />}
        <ProtectionBadge mode={protection} />
        {protection !== 'rls_only' && <VerifyPerson person={people.get(partnerId)} />}
        <ThreadSearchToggle search={search} />
        <MuteToggle conversation={dmConversation(partnerId)} />
      </header>
      <ProtectionNotice key={partnerId} mode={protection} />
      <KeyChangeNotices people={people} mode={protection} />
      <ThreadSearchField search={search} matches={view.messages.length} />
      <ConversationThread
        threadKey={partnerId}
        conversation={conversation}
        features={features}
        earlier={view.earlier}
        onShowEarlier={view.showEarlier}
        userId={userId}
        // Two people: the partner's name is in the header and over their messages.
        nameOf={() => partnerLabel}
        gaps={gaps.get(dmConversationId(userId, partnerId)) ?? []}
        focus={focus}
        onCancelled={(id) => usePending.getState().remove(id)}
        loading={
          (thread.isLoading || view.reading) && !view.fromCopy ? (
            <p className="text-sm">{t('common.loading')}</p>
          ) : null
        }
        empty={<NoSearchMatch search={search} />}
        onSend={(text, files) =>
          features
            .send(text, files, (body, extras) =>
              sendDirectMessage(
                { accountId: access.accountId, userId },
                partnerId,
                body,
                queries,
                extras,
              ),
            )
            .catch((e: unknown) => {
              // Said with the partner's name; the text stays in the field.
              if (e instanceof RecipientWithoutDeviceError)
                throw new Error(recipientWithoutDevice(partnerName));
              if (e instanceof IdentityChangedError)
                throw new Error(t('protection.keyChangedHint', { name: partnerName }));
              throw e;
            })
        }
      />
    </div>
  );
}
