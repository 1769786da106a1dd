// One conversation of the messaging view, direct or a team chat: how its
// contents are sealed (the account's form for it), where its files and its
// typing channel live, and the changes its messages' senders make after
// sending (edits and deletions, which the backend audits).

import { backend, throwIfError } from '../../backend/client';
import { e2ee, type Content } from '../../crypto';
import { dmConversationId } from './model';

export type ConversationRef =
  | { kind: 'dm'; accountId: string; userId: string; partnerId: string }
  | { kind: 'chat'; accountId: string; userId: string; chatId: string };

/** A text in the conversation's stored form (what its messages are written in), signed by this device. */
export function sealFor(ref: ConversationRef, text: string): Promise<Content> {
  return ref.kind === 'dm'
    ? e2ee.encryptForDirectMessage(text, ref.accountId, ref.userId, ref.partnerId)
    : e2ee.encryptForChat(text, ref.accountId, ref.chatId, ref.userId);
}

/** The scope its contents are read in (a team chat's key; none for direct messages). */
export function readScope(ref: ConversationRef): string | null {
  return ref.kind === 'chat' ? ref.chatId : null;
}

/** Where the conversation is in the backend: the pair of people, or the chat. */
export function placeOf(ref: ConversationRef): string {
  return ref.kind === 'dm' ? dmConversationId(ref.userId, ref.partnerId) : ref.chatId;
}

/** The folder its files are kept in (only its people read it). */
export function filesFolder(ref: ConversationRef): string {
  return `conversations/${ref.kind}/${placeOf(ref)}`;
}

/** The realtime topic its typing is announced on. */
export function typingTopic(ref: ConversationRef): string {
  return `typing:${ref.kind}:${placeOf(ref)}`;
}

/** What a stored content carries beside its text that an edit keeps (its files). */
function keptBeside(content: unknown): Record<string, unknown> {
  const c = content && typeof content === 'object' ? (content as Record<string, unknown>) : {};
  return c.files && typeof c.files === 'object' ? { files: c.files } : {};
}

async function change(ref: ConversationRef, messageId: string, content: unknown): Promise<void> {
  const { error } =
    ref.kind === 'dm'
      ? await backend().rpc('desktop_change_direct_message', {
          p_id: messageId,
          p_content: content,
          p_account_id: ref.accountId,
        })
      : await backend().rpc('desktop_change_chat_message', { p_id: messageId, p_content: content });
  throwIfError(error);
}

/** The sender's new text for a message, sealed as the conversation's messages are. */
export async function editMessage(
  ref: ConversationRef,
  messageId: string,
  text: string,
  stored: unknown,
): Promise<void> {
  const trimmed = text.trim();
  if (!trimmed) throw new Error('A message cannot be empty; delete it instead.');
  await change(ref, messageId, { ...(await sealFor(ref, trimmed)), ...keptBeside(stored) });
}

/** Deletes the sender's message: its text (and reactions) go, "Message deleted" stays. */
export function deleteMessage(ref: ConversationRef, messageId: string): Promise<void> {
  return change(ref, messageId, null);
}
