// The reads and writes of direct messages and team chats: conversations,
// threads and chat members through the shared query cache, sends through
// the outbox (content in the account's encryption form first), and member
// changes.

import {
  queryOptions,
  useMutation,
  useQuery,
  useQueryClient,
  type QueryClient,
} from '@tanstack/react-query';

import * as v from 'valibot';

import { backend, throwIfError } from '../../backend/client';
import { useRealtimeChannel, useTableChanges } from '../../backend/realtime';
import { outbox } from '../../bridge/commands';
import { log } from '../../bridge/desktop';
import { e2ee, shareChatKeyWithMembers } from '../../crypto';
import { errorText } from '../../lib/errors';
import { chatKeys, createChat, MESSAGE_COLUMNS, MessageRowSchema, type MessageRow } from '../chats';
import { key } from '../keys';
import { forgetChat, removeFromCopy } from '../localCopy';
import { queryOverrides } from '../../state/queryClient';
import { amount, nullableText, parseRows } from '../../backend/rows';
import { dmConversationId, INVALID_DM_IDS, isUuid, type ConversationSummary } from './model';
import { sealFor, type ConversationRef } from './conversation';
import { filesCaption, type MessageFile } from './files';
import { chatConversation, dmConversation, usePending } from './pending';

export const messagingKeys = {
  conversations: (userId: string) => key('desktop-dm-conversations', userId),
  allThreads: key('desktop-dm-messages'),
  thread: (partnerId: string | null) => key('desktop-dm-messages', partnerId),
  members: (chatId: string | null) => key('chat-members', chatId),
  teamUnread: (accountId: string) => key('team-chat-unread', accountId),
};

const TeamUnreadRowSchema = v.object({
  chat_id: v.string(),
  unread_count: amount,
  read_since: v.nullish(v.string(), null),
});

export interface ChatReadState {
  /** Messages of others the user has not read. */
  count: number;
  /** Since when (the user's last read, or their joining); null: since the chat began. */
  readSince: string | null;
}

/** Per team chat of the account, what the user has not read. */
export function teamChatUnreadQuery(accountId: string) {
  return queryOptions({
    queryKey: messagingKeys.teamUnread(accountId),
    queryFn: async (): Promise<ReadonlyMap<string, ChatReadState>> => {
      const { data, error } = await backend().rpc('desktop_team_chat_unread', {
        p_account_id: accountId,
      });
      throwIfError(error);
      return new Map(
        parseRows(TeamUnreadRowSchema, data, 'a chat’s unread count').map((r) => [
          r.chat_id,
          { count: r.unread_count, readSince: r.read_since },
        ]),
      );
    },
  });
}

export const useTeamChatUnreadCounts = (accountId: string) =>
  useQuery(teamChatUnreadQuery(accountId));

/** Leaving a team chat (members, not its owner); the chat list is read again. */
export function useLeaveChat(accountId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (chatId: string) => {
      const { error } = await backend().rpc('desktop_leave_chat', { p_chat_id: chatId });
      throwIfError(error);
    },
    onSuccess: (_, chatId) => {
      forgetChat(accountId, chatId);
      return client.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
    },
  });
}

/** Marks the team chat read up to now (for the user); the counts are read again. */
export function useMarkChatRead(accountId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async (chatId: string) => {
      const { error } = await backend().rpc('desktop_mark_chat_read', { p_chat_id: chatId });
      throwIfError(error);
    },
    onSuccess: () => client.invalidateQueries({ queryKey: messagingKeys.teamUnread(accountId) }),
    onError: (e) => log('warn', `[messaging] Marking the chat read failed: ${errorText(e)}`),
  });
}

export const NOT_AUTHENTICATED = 'Not authenticated';

const ConversationRowSchema = v.pipe(
  v.object({
    partner_id: v.string(),
    last_message_at: v.string(),
    unread_count: amount,
  }),
  v.transform((r): ConversationSummary => ({
    partnerId: r.partner_id,
    lastMessageAt: r.last_message_at,
    unreadCount: r.unread_count,
  })),
);

const DmSummaryRowSchema = v.object({
  id: v.string(),
  sender_id: v.string(),
  recipient_id: v.string(),
  read_at: nullableText,
  created_at: v.string(),
});

const ChatMemberRowSchema = v.object({
  user_id: v.string(),
  role: v.string(),
  invited_by: nullableText,
  invited_at: v.string(),
});

/** A query result with the time its read started (what it can show of later writes). */
export interface Loaded<T> {
  rows: T;
  startedAt: number;
}

export function dmConversationsQuery(userId: string) {
  return queryOptions({
    queryKey: messagingKeys.conversations(userId),
    // Changes are followed only while shown: what is shown again is read again.
    staleTime: 0,
    // One row per partner from the backend, however old the conversation.
    queryFn: async (): Promise<ConversationSummary[]> => {
      const { data, error } = await backend().rpc('desktop_dm_conversations');
      throwIfError(error);
      return parseRows(ConversationRowSchema, data, 'a conversation');
    },
  });
}

export function useDmConversations(userId: string) {
  return useQuery(dmConversationsQuery(userId));
}

const DirectMessageSchema = v.object({
  ...DmSummaryRowSchema.entries,
  content: v.unknown(),
  dm_audit_metadata: v.unknown(),
  edited_at: v.optional(nullableText, null),
  deleted_at: v.optional(nullableText, null),
  quoted_id: v.optional(nullableText, null),
});
export type DirectMessage = v.InferOutput<typeof DirectMessageSchema>;

export async function fetchThread(userId: string, partnerId: string): Promise<DirectMessage[]> {
  if (!isUuid(userId) || !isUuid(partnerId)) throw new Error(INVALID_DM_IDS);
  const { data, error } = await backend()
    .from('desktop_direct_messages')
    .select(
      'id, sender_id, recipient_id, content, read_at, created_at, dm_audit_metadata, edited_at, deleted_at, quoted_id',
    )
    .or(
      `and(sender_id.eq.${userId},recipient_id.eq.${partnerId}),` +
        `and(sender_id.eq.${partnerId},recipient_id.eq.${userId})`,
    )
    .order('created_at', { ascending: true });
  throwIfError(error);
  return parseRows(DirectMessageSchema, data, 'a direct message');
}

export function dmThreadQuery(userId: string, partnerId: string | null) {
  return queryOptions({
    queryKey: messagingKeys.thread(partnerId),
    // Changes are followed only while shown: what is shown again is read again.
    staleTime: 0,
    enabled: !!partnerId,
    retry: false,
    // Like a chat's messages, a thread leaves memory a minute after it closes
    // (it opens from the local copy at once when shown again).
    gcTime: queryOverrides['desktop-messages'].gcTime,
    queryFn: async (): Promise<Loaded<DirectMessage[]>> => {
      const startedAt = Date.now();
      return { rows: await fetchThread(userId, partnerId!), startedAt };
    },
  });
}

export function useDmThread(userId: string, partnerId: string | null) {
  return useQuery(dmThreadQuery(userId, partnerId));
}

/** New direct messages to the user and read marks, while the list is shown. */
export function useDmChanges(userId: string, accountId?: string): void {
  const queries = useQueryClient();
  useRealtimeChannel(
    'desktop-dms',
    (channel) =>
      channel
        .on(
          'postgres_changes' as never,
          {
            event: 'INSERT',
            schema: 'public',
            table: 'desktop_direct_messages',
            filter: `recipient_id=eq.${userId}`,
          },
          () => {
            void queries.invalidateQueries({ queryKey: messagingKeys.conversations(userId) });
            void queries.invalidateQueries({ queryKey: messagingKeys.allThreads });
          },
        )
        .on(
          'postgres_changes' as never,
          { event: 'UPDATE', schema: 'public', table: 'desktop_direct_messages' },
          // A message read by its recipient: the counts change, and the sender's "Seen".
          // One its sender deleted leaves this device's copy at once, also
          // when its conversation is not open.
          (payload: { new?: { id?: unknown; deleted_at?: unknown } }) => {
            const row = payload.new;
            if (accountId && typeof row?.id === 'string' && row.deleted_at)
              removeFromCopy(accountId, [row.id]);
            void queries.invalidateQueries({ queryKey: messagingKeys.conversations(userId) });
            void queries.invalidateQueries({ queryKey: messagingKeys.allThreads });
          },
        ),
    userId,
  );
}

/** How many sequence numbers one catch-up asks the backend for. */
const CATCH_UP_SPAN = 500;

/**
 * Brings the direct-message conversation's sequence cursor up to date with
 * the backend: what arrived since the cursor, then each range known to be
 * missing. A jump in the numbers is recorded as a gap (the thread marks
 * it); a gap whose messages arrive is cleared. Run when the thread is read
 * (on opening, on a new message, after a reconnection).
 */
export async function catchUpDirectMessages(
  conversationId: string,
  commands: Pick<typeof outbox, 'imCursor' | 'imFetchRange'> = outbox,
): Promise<void> {
  const { last_seq, gaps } = await commands.imCursor(conversationId);
  await commands.imFetchRange(conversationId, last_seq + 1, last_seq + CATCH_UP_SPAN);
  for (const gap of gaps) await commands.imFetchRange(conversationId, gap.gap_start, gap.gap_end);
}

/** Marks the partner's messages to the user as read. */
export async function markThreadRead(userId: string, partnerId: string): Promise<void> {
  const { error } = await backend()
    .from('desktop_direct_messages')
    .update({ read_at: new Date().toISOString() })
    .eq('sender_id', partnerId)
    .eq('recipient_id', userId)
    .is('read_at', null);
  throwIfError(error);
}

/** A team chat's messages with the time their read started. */
export function teamMessagesQuery(chatId: string | null) {
  return queryOptions({
    queryKey: teamMessagesKey(chatId),
    // Changes are followed only while shown: what is shown again is read again.
    staleTime: 0,
    enabled: !!chatId,
    ...queryOverrides['desktop-messages'],
    queryFn: async (): Promise<Loaded<MessageRow[]>> => {
      const startedAt = Date.now();
      const { data, error } = await backend()
        .from('desktop_messages')
        .select(MESSAGE_COLUMNS)
        .eq('chat_id', chatId!)
        .order('created_at', { ascending: true });
      throwIfError(error);
      return { rows: parseRows(MessageRowSchema, data, 'a team-chat message'), startedAt };
    },
  });
}

export function useTeamMessages(chatId: string | null) {
  const queries = useQueryClient();
  // New messages, and edits and deletions of the chat's messages.
  useTableChanges(
    chatId ? `desktop-messages:${chatId}` : null,
    { event: '*', table: 'desktop_messages', filter: `chat_id=eq.${chatId}` },
    () => void queries.invalidateQueries({ queryKey: teamMessagesKey(chatId) }),
  );
  return useQuery(teamMessagesQuery(chatId));
}

/** Under the chat's "desktop-messages" key, apart from the AI chat view's plain list. */
export const teamMessagesKey = (chatId: string | null) =>
  [...chatKeys.messages(chatId), 'team'] as const;

export interface ChatMember {
  userId: string;
  role: string;
  invitedBy: string | null;
  invitedAt: string;
}

export function chatMembersQuery(chatId: string | null) {
  return queryOptions({
    queryKey: messagingKeys.members(chatId),
    // Changes are followed only while shown: what is shown again is read again.
    staleTime: 0,
    enabled: !!chatId,
    queryFn: async (): Promise<ChatMember[]> => {
      const { data, error } = await backend()
        .from('desktop_chat_members')
        .select('user_id, role, invited_by, invited_at')
        .eq('chat_id', chatId!);
      throwIfError(error);
      return parseRows(ChatMemberRowSchema, data, 'a chat member').map((m) => ({
        userId: m.user_id,
        role: m.role,
        invitedBy: m.invited_by,
        invitedAt: m.invited_at,
      }));
    },
  });
}

export function useChatMembers(chatId: string | null) {
  return useQuery(chatMembersQuery(chatId));
}

export interface SendContext {
  accountId: string;
  userId: string | null;
}

/** What a message carries besides its text: the message it replies to, and its files. */
export interface SendExtras {
  quotedId?: string | null;
  files?: readonly MessageFile[];
}

/**
 * A message's content in the conversation's stored form: its text (a file
 * caption when there is none), and the list of its files beside it.
 */
async function messageContent(ref: ConversationRef, text: string, files: readonly MessageFile[]) {
  const content = await sealFor(ref, text || filesCaption(files));
  return files.length ? { ...content, files: await sealFor(ref, JSON.stringify(files)) } : content;
}

/**
 * Queues a direct message: sealed for the account's mode, enqueued on "im",
 * the audit metadata written alongside. Returns the pending message; throws
 * (nothing queued) when sealing or enqueueing fails.
 */
export async function sendDirectMessage(
  ctx: SendContext,
  recipientId: string,
  text: string,
  queries: QueryClient,
  { quotedId = null, files = [] }: SendExtras = {},
) {
  const userId = ctx.userId;
  if (!userId) throw new Error(NOT_AUTHENTICATED);
  const ref: ConversationRef = {
    kind: 'dm',
    accountId: ctx.accountId,
    userId,
    partnerId: recipientId,
  };
  const content = await messageContent(ref, text, files);
  const { id } = await outbox.enqueue({
    channel: 'im',
    conversation_id: dmConversationId(userId, recipientId),
    account_id: ctx.accountId,
    payload: {
      sender_id: userId,
      recipient_id: recipientId,
      content,
      ...(quotedId ? { quoted_id: quotedId } : {}),
    },
  });
  backend()
    .rpc('write_desktop_dm_audit_metadata', {
      p_account_id: ctx.accountId,
      p_sender_id: userId,
      p_recipient_id: recipientId,
      p_message_length_chars: text.length,
      p_has_attachment: files.length > 0,
      p_attachment_scan_status: files.length
        ? files.some((f) => f.scan === 'sanitised')
          ? 'sanitised'
          : 'pass'
        : null,
    })
    .then(
      ({ error }) => error && log('warn', `[messaging] DM audit metadata: ${error.message}`),
      () => undefined,
    );
  const pending = usePending.getState().add({
    _outbox_id: id,
    conversation: dmConversation(recipientId),
    accountId: ctx.accountId,
    senderId: userId,
    text: text || filesCaption(files),
    createdAt: new Date().toISOString(),
    ...(quotedId ? { quotedId } : {}),
  });
  void queries.invalidateQueries({ queryKey: messagingKeys.conversations(userId) });
  // Delivered already: the thread's next load shows the delivered copy.
  if (pending.deliveredAt !== null)
    void queries.invalidateQueries({ queryKey: messagingKeys.thread(recipientId) });
  return pending;
}

/** Queues a team-chat message on "chat" in the account's group form. */
export async function sendTeamMessage(
  ctx: SendContext,
  chatId: string,
  text: string,
  queries: QueryClient,
  { quotedId = null, files = [] }: SendExtras = {},
) {
  const userId = ctx.userId;
  if (!userId) throw new Error(NOT_AUTHENTICATED);
  const ref: ConversationRef = { kind: 'chat', accountId: ctx.accountId, userId, chatId };
  const content = await messageContent(ref, text, files);
  const { id } = await outbox.enqueue({
    channel: 'chat',
    conversation_id: chatId,
    account_id: ctx.accountId,
    payload: {
      chat_id: chatId,
      sender_id: userId,
      content,
      role: 'user',
      provider: null,
      model: null,
      ...(quotedId ? { quoted_id: quotedId } : {}),
    },
  });
  const pending = usePending.getState().add({
    _outbox_id: id,
    conversation: chatConversation(chatId),
    accountId: ctx.accountId,
    senderId: userId,
    text: text || filesCaption(files),
    createdAt: new Date().toISOString(),
    ...(quotedId ? { quotedId } : {}),
  });
  void queries.invalidateQueries({ queryKey: chatKeys.chats(ctx.accountId) });
  if (pending.deliveredAt !== null)
    void queries.invalidateQueries({ queryKey: teamMessagesKey(chatId) });
  return pending;
}

async function insertMembers(
  chatId: string,
  invitedBy: string,
  members: { userId: string; role: string }[],
): Promise<void> {
  if (!members.length) return;
  const { error } = await backend()
    .from('desktop_chat_members')
    .insert(
      members.map((m) => ({
        chat_id: chatId,
        user_id: m.userId,
        role: m.role,
        invited_by: invitedBy,
      })),
    );
  throwIfError(error);
}

/**
 * Gives the chat's key to the members' devices in an encrypted mode. A
 * failure is logged: the members' devices then get it from the next client
 * that holds it.
 */
async function shareKey(accountId: string, chatId: string, memberIds: string[]): Promise<void> {
  try {
    if ((await e2ee.mode(accountId)) === 'rls_only') return;
    await shareChatKeyWithMembers(accountId, chatId, memberIds);
  } catch (e) {
    log('warn', `[messaging] Sharing the chat key failed: ${errorText(e)}`);
  }
}

export async function addChatMember(
  accountId: string,
  chatId: string,
  userId: string,
  invitedBy: string,
  role = 'member',
): Promise<void> {
  await insertMembers(chatId, invitedBy, [{ userId, role }]);
  await shareKey(accountId, chatId, [userId]);
}

/**
 * Adds several members at once, each on its own so one refusal does not
 * stop the rest; the members added get the chat's key (one share for all,
 * so they get the same key). Returns the additions that failed, with why.
 */
export async function addChatMembers(
  accountId: string,
  chatId: string,
  members: readonly { userId: string; role: string }[],
  invitedBy: string,
): Promise<{ userId: string; error: string }[]> {
  const results = await Promise.allSettled(
    members.map((m) => insertMembers(chatId, invitedBy, [m])),
  );
  const added = members.filter((_, i) => results[i]!.status === 'fulfilled');
  if (added.length)
    await shareKey(
      accountId,
      chatId,
      added.map((m) => m.userId),
    );
  return results.flatMap((r, i) =>
    r.status === 'rejected' ? [{ userId: members[i]!.userId, error: errorText(r.reason) }] : [],
  );
}

export async function removeChatMember(chatId: string, userId: string): Promise<void> {
  const { error } = await backend()
    .from('desktop_chat_members')
    .delete()
    .eq('chat_id', chatId)
    .eq('user_id', userId);
  throwIfError(error);
}

/**
 * Creates a team chat with its creator as "owner" and the picked members as
 * "contributor"s; in an encrypted mode every member's devices get its key.
 */
export async function createTeamChat(
  accountId: string,
  ownerId: string,
  title: string,
  memberIds: string[],
): Promise<string> {
  const chat = await createChat({ accountId, ownerId, title, isTeamChat: true });
  const others = memberIds.filter((id) => id !== ownerId);
  await insertMembers(chat.id, ownerId, [
    { userId: ownerId, role: 'owner' },
    ...others.map((userId) => ({ userId, role: 'contributor' })),
  ]);
  await shareKey(accountId, chat.id, [ownerId, ...others]);
  return chat.id;
}

// ---- writes as mutations: each refreshes what it changed -----------------

export function useCreateTeamChat(accountId: string, ownerId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ title, memberIds }: { title: string; memberIds: string[] }) =>
      createTeamChat(accountId, ownerId, title, memberIds),
    onSuccess: () => client.invalidateQueries({ queryKey: chatKeys.chats(accountId) }),
  });
}

/** Adding and removing members of a team chat; the member list is read again either way. */
export function useChatMemberChanges(accountId: string, chatId: string, userId: string) {
  const client = useQueryClient();
  const onSettled = () => client.invalidateQueries({ queryKey: messagingKeys.members(chatId) });
  const add = useMutation({
    mutationFn: (memberId: string) =>
      addChatMember(accountId, chatId, memberId, userId, 'contributor'),
    onSettled,
  });
  const remove = useMutation({
    mutationFn: (memberId: string) => removeChatMember(chatId, memberId),
    onSettled,
  });
  // The error shown is the last change's.
  return {
    add: (memberId: string) => {
      remove.reset();
      add.mutate(memberId);
    },
    remove: (memberId: string) => {
      add.reset();
      remove.mutate(memberId);
    },
    error: add.error ?? remove.error,
  };
}

/** Marks the partner's messages as read and refreshes the conversation list's counts. */
export function useMarkThreadRead(userId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (partnerId: string) => markThreadRead(userId, partnerId),
    onSuccess: () => client.invalidateQueries({ queryKey: messagingKeys.conversations(userId) }),
    onError: (e) => log('warn', `[messaging] Marking as read failed: ${errorText(e)}`),
  });
}
