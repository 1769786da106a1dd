// The AI chat's message actions besides sending: regenerate, edit and
// re-run, and fork. Each stops quietly when a row it needs is missing.

import { backend, throwIfError } from '../backend/client';
import { plainText } from '../data/chats';

/**
 * Removes the chat's last answer so it can be asked again. Returns the
 * question's text, or null (nothing done) unless the newest message is an
 * answer to a user turn.
 */
export async function prepareRegenerate(chatId: string): Promise<string | null> {
  const { data, error } = await backend()
    .from('desktop_messages')
    .select('id, content, role')
    .eq('chat_id', chatId)
    .order('created_at', { ascending: false })
    .limit(2);
  throwIfError(error);
  const [newest, before] = (data ?? []) as { id: string; content: unknown; role: string }[];
  if (newest?.role !== 'assistant' || before?.role !== 'user') return null;
  const del = await backend().from('desktop_messages').delete().eq('id', newest.id);
  if (del.error) return null;
  return plainText(before.content) ?? '';
}

/**
 * Rewrites a question and drops everything after it. Returns false (nothing
 * done) when the message is gone. `content` is the stored form of the text.
 */
export async function prepareEdit(
  chatId: string,
  messageId: string,
  content: Record<string, unknown>,
): Promise<boolean> {
  const { data, error } = await backend()
    .from('desktop_messages')
    .select('created_at')
    .eq('id', messageId)
    .maybeSingle();
  throwIfError(error);
  const at = (data as { created_at?: string } | null)?.created_at;
  if (!at) return false;
  throwIfError(
    (await backend().from('desktop_messages').delete().eq('chat_id', chatId).gt('created_at', at))
      .error,
  );
  throwIfError(
    (await backend().from('desktop_messages').update({ content }).eq('id', messageId)).error,
  );
  return true;
}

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
  const c = chat.data as { title: string | null; owner_id: string; is_team_chat: boolean } | null;
  const at = (message.data as { created_at?: string } | null)?.created_at;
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
  const forkId = (created.data as { id: string }).id;
  const rows = await backend()
    .from('desktop_messages')
    .select('sender_id, content, role, provider, model, created_at')
    .eq('chat_id', chatId)
    .lte('created_at', at)
    .order('created_at', { ascending: true });
  throwIfError(rows.error);
  // One insert per message, oldest first, so the copies keep their order.
  for (const r of (rows.data ?? []) as Record<string, unknown>[]) {
    const { sender_id, content, role, provider, model } = r;
    throwIfError(
      (
        await backend()
          .from('desktop_messages')
          .insert({ chat_id: forkId, sender_id, content, role, provider, model })
      ).error,
    );
  }
  return forkId;
}
