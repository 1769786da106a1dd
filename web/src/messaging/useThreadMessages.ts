// A conversation's messages as the thread shows them: the loaded rows as
// display text (mentions of the user marked), then the user's messages
// still travelling that the load does not show yet. A load that began after
// a pending message was delivered settles it.

import { useEffect, useMemo } from 'react';

import { useMessageTexts } from '../chat/queries';
import { useSessionAccess } from '../session/access';
import { mentionsUser } from './model';
import { pendingIn, usePending } from './pending';
import type { Loaded } from './queries';
import type { ThreadMessage } from './Thread';

interface StoredMessage {
  id: string;
  sender_id: string | null;
  content: unknown;
  created_at: string;
}

/**
 * `conversation` is the pending store's key ("" with nothing open);
 * `chatId` scopes the reader for team chats (null for direct messages).
 */
export function useThreadMessages(
  loaded: Loaded<StoredMessage[]> | undefined,
  conversation: string,
  chatId: string | null,
): ThreadMessage[] {
  const access = useSessionAccess();
  const userId = access.user.id;
  const pending = usePending((s) => s.messages);
  const { texts } = useMessageTexts(loaded?.rows, chatId);
  const loadedAt = loaded?.startedAt ?? 0;

  useEffect(() => {
    if (conversation && loadedAt) usePending.getState().settle(conversation, loadedAt);
  }, [conversation, loadedAt]);

  return useMemo(
    () => [
      ...(loaded?.rows ?? []).map((r) => {
        const text = texts.get(r.id) ?? '';
        return {
          id: r.id,
          senderId: r.sender_id,
          text,
          createdAt: r.created_at,
          mentionsMe: r.sender_id !== userId && mentionsUser(text, access.members, userId),
        };
      }),
      ...pendingIn(pending, conversation, loadedAt).map((p) => ({
        id: p.id,
        senderId: p.senderId,
        text: p.text,
        createdAt: p.createdAt,
        outboxId: p._outbox_id,
      })),
    ],
    [loaded, texts, pending, conversation, loadedAt, userId, access.members],
  );
}
