// The AI chat's message actions besides sending and versions: fork. It
// stops quietly when a row it needs is missing.

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { nullableText, parseRow, parseRows } from '../backend/rows';

const WhenSchema = v.object({ created_at: v.string() });
const ForkedChatSchema = v.object({
  title: nullableText,
  owner_id: v.string(),
  is_team_chat: v.boolean(),
});
const CopiedMessageSchema = v.object({
  sender_id: nullableText,
  content: v.unknown(),
  role: v.string(),
  provider: nullableText,
  model: nullableText,
});

/**
 * Copies the chat up to and including the message into a new chat titled
 * "{title} (fork)". Returns the new chat's id, or null when a row is missing.
 */
export async function forkChat(
  chatId: string,
  messageId: string,
  accountId: string,
): Promise<string | null> {
  const chat = await backend()
    .from('desktop_chats')
    .select('title, owner_id, is_team_chat')
    .eq('id', chatId)
    .maybeSingle();
  throwIfError(chat.error);
  const message = await backend()
    .from('desktop_messages')
    .select('created_at')
    .eq('id', messageId)
    .maybeSingle();
  throwIfError(message.error);
  const c = parseRow(ForkedChatSchema, chat.data, 'a chat');
  const at = parseRow(WhenSchema, message.data, 'a message')?.created_at;
  if (!c || !at) return null;
  const created = await backend()
    .from('desktop_chats')
    .insert({
      account_id: accountId,
      owner_id: c.owner_id,
      is_team_chat: c.is_team_chat,
      title: `${c.title ?? 'New Chat'} (fork)`,
    })
    .select('id')
    .single();
  throwIfError(created.error);
  const forkId = parseRow(v.object({ id: v.string() }), created.data, 'a new chat')?.id;
  if (!forkId) throw new Error('The backend did not return the new chat.');
  const rows = await backend()
    .from('desktop_messages')
    .select('sender_id, content, role, provider, model, created_at')
    .eq('chat_id', chatId)
    .lte('created_at', at)
    .order('created_at', { ascending: true });
  throwIfError(rows.error);
  // One insert per message, oldest first, so the copies keep their order.
  for (const r of parseRows(CopiedMessageSchema, rows.data, 'a message')) {
    throwIfError(
      (
        await backend()
          .from('desktop_messages')
          .insert({ chat_id: forkId, ...r })
      ).error,
    );
  }
  return forkId;
}
