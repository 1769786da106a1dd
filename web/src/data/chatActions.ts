// The AI chat's message actions besides sending and versions: fork, all or
// nothing. It stops quietly when a row it needs is missing.

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { nullableText, parseRow, parseRows } from '../backend/rows';
import { log } from '../bridge/desktop';
import { e2ee, INTEGRITY_FAILED, NOT_AVAILABLE, shareChatKeyWithMembers } from '../crypto';
import { errorText } from '../lib/errors';
import { createChat, deleteChat, plainText } from './chats';

const WhenSchema = v.object({ created_at: v.string() });
const ForkedChatSchema = v.object({ title: nullableText, is_team_chat: v.boolean() });
const UNREADABLE = new Set([NOT_AVAILABLE, INTEGRITY_FAILED]);

/** Said when a fork would have to leave out messages this device cannot read. */
export const FORK_UNREADABLE =
  'Some messages of this chat cannot be read on this device, so it cannot be copied.';

export interface ForkDeps {
  /** The display text of a stored content (a placeholder when it cannot be read). */
  read(content: unknown, chatId: string): Promise<string>;
  /** The stored form of a text in the given chat (sealed under its key when the account asks). */
  seal(text: string, chatId: string): Promise<Record<string, unknown>>;
  /** Sets the new team chat's key up for its owner. */
  keyChat(chatId: string): Promise<void>;
}

/** The device's keys: reads with the chat's key, seals with the fork's. */
function deviceForkDeps(accountId: string, userId: string): ForkDeps {
  return {
    read: (content, chatId) => e2ee.read(content, chatId),
    // Each copy is signed by the one who copies it (the senders' own signatures bind the old chat).
    seal: (text, chatId) => e2ee.encryptForChat(text, accountId, chatId, userId, true),
    keyChat: async (chatId) => {
      if ((await e2ee.mode(accountId)) !== 'rls_only')
        await shareChatKeyWithMembers(accountId, chatId, [userId]);
    },
  };
}

/** What a stored content carries beside its text: its kind (a summary) and an answer's tool calls. */
function sealedBeside(content: unknown): { kind?: string; tools?: unknown } {
  const c = content && typeof content === 'object' ? (content as Record<string, unknown>) : {};
  return {
    ...(typeof c.kind === 'string' ? { kind: c.kind } : {}),
    ...(c.tools && typeof c.tools === 'object' ? { tools: c.tools } : {}),
  };
}

const SourceTurnSchema = v.object({ id: v.string(), content: v.unknown(), created_at: v.string() });

/**
 * Copies the chat up to and including the message into a new chat of the
 * caller's, titled "{title} (fork)": all of it or nothing (a fork that
 * fails part way is removed again). Encrypted turns are read and sealed
 * again under the new chat's own key. Returns the new chat's id, or null
 * when the chat or the message is gone.
 */
export async function forkChat(
  chatId: string,
  messageId: string,
  accountId: string,
  userId: string,
  deps: ForkDeps = deviceForkDeps(accountId, userId),
): Promise<string | null> {
  const chat = await backend()
    .from('desktop_chats')
    .select('title, is_team_chat')
    .eq('id', chatId)
    .maybeSingle();
  throwIfError(chat.error);
  const c = parseRow(ForkedChatSchema, chat.data, 'a chat');
  const message = await backend()
    .from('desktop_messages')
    .select('created_at')
    .eq('id', messageId)
    .maybeSingle();
  throwIfError(message.error);
  const at = parseRow(WhenSchema, message.data, 'a message')?.created_at;
  if (!c || !at) return null;
  const turns = await backend()
    .from('desktop_messages')
    .select('id, content, created_at')
    .eq('chat_id', chatId)
    .lte('created_at', at)
    .order('created_at', { ascending: true });
  throwIfError(turns.error);
  const sealed = parseRows(SourceTurnSchema, turns.data, 'a message').filter(
    (t) => plainText(t.content) === null,
  );
  // Read everything first: nothing is created when a turn cannot be read.
  // An answer's tool calls are sealed beside its text and go with it.
  const texts = await Promise.all(sealed.map((t) => deps.read(t.content, chatId)));
  const tools = await Promise.all(
    sealed.map((t) => {
      const record = sealedBeside(t.content);
      return record.tools ? deps.read(record.tools, chatId) : null;
    }),
  );
  if ([...texts, ...tools].some((text) => text !== null && UNREADABLE.has(text)))
    throw new Error(FORK_UNREADABLE);

  const created = await createChat({
    accountId,
    ownerId: userId,
    title: `${c.title ?? 'New Chat'} (fork)`,
    isTeamChat: c.is_team_chat,
  });
  try {
    if (c.is_team_chat) {
      throwIfError(
        (
          await backend()
            .from('desktop_chat_members')
            .insert({ chat_id: created.id, user_id: userId, role: 'owner', invited_by: userId })
        ).error,
      );
      if (sealed.length) await deps.keyChat(created.id);
    }
    const contents: Record<string, Record<string, unknown>> = {};
    for (const [i, t] of sealed.entries()) {
      const { kind } = sealedBeside(t.content);
      const calls = tools[i];
      contents[t.id] = {
        ...(await deps.seal(texts[i]!, created.id)),
        ...(kind ? { kind } : {}),
        ...(calls !== null && calls !== undefined
          ? { tools: await deps.seal(calls, created.id) }
          : {}),
      };
    }
    const { error } = await backend().rpc('copy_chat_turns', {
      p_from: chatId,
      p_up_to: messageId,
      p_to: created.id,
      p_contents: contents,
    });
    throwIfError(error);
  } catch (e) {
    await deleteChat(created.id).catch((d: unknown) =>
      log('warn', `[chat] Removing the unfinished fork failed: ${errorText(d)}`),
    );
    throw e;
  }
  return created.id;
}
