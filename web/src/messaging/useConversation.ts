// What a conversation offers beyond reading and writing text, for both
// kinds: replies, edits and deletions of one's own messages, reactions,
// files (sent through the inspection gateway, shown and downloaded) and who
// is typing. The thread and its input take what this gives.

import { bytesToBase64 } from '@brindlecot/seal';
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { files as desktopFiles } from '../bridge/desktop';
import { deleteMessage, editMessage, type ConversationRef } from '../data/messaging/conversation';
import { fetchFile, removeFiles, sendFile, type MessageFile } from '../data/messaging/files';
import { reactionKeys, toggleReaction, useReactions } from '../data/messaging/reactions';
import { useTyping } from '../data/messaging/typing';
import { placeOf } from '../data/messaging/conversation';
import { errorText, logFailure } from '../lib/errors';
import type { MessageActions } from './MessageParts';
import type { ThreadMessage } from './Thread';

const QUOTE_PREVIEW = 60;

export function useConversation({
  conversation,
  messages,
  stored,
  nameOf,
  refresh,
  getAccessToken,
}: {
  conversation: ConversationRef | null;
  /** The thread's messages as shown. */
  messages: readonly ThreadMessage[];
  /** The stored rows (an edit keeps what a message carries beside its text). */
  stored: readonly { id: string; content: unknown }[] | undefined;
  nameOf(userId: string | null): string;
  /** Reads the thread again (after an edit or a deletion). */
  refresh(): void;
  getAccessToken(): Promise<string | null>;
}) {
  const queries = useQueryClient();
  const ref = conversation;
  const place = ref ? placeOf(ref) : '';
  const reactions = useReactions(ref);
  const typing = useTyping(ref);
  const [replyTo, setReplyTo] = useState<{ place: string; id: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [error, setError] = useState<{ place: string; message: string } | null>(null);
  const fail = useCallback((e: unknown) => setError({ place, message: errorText(e) }), [place]);

  // Images are fetched (and decrypted) once per thread; their URLs go with it.
  const images = useRef(new Map<string, Promise<string>>());
  useEffect(() => {
    const held = images.current;
    return () => {
      for (const url of held.values())
        void url.then(
          (u) => URL.revokeObjectURL(u),
          () => undefined,
        );
      held.clear();
    };
  }, [place]);

  const reply = replyTo?.place === place ? messages.find((m) => m.id === replyTo.id) : undefined;
  const latest = useRef({ ref, stored, messages, reactions: reactions.data, replyId: reply?.id });
  useEffect(() => {
    latest.current = { ref, stored, messages, reactions: reactions.data, replyId: reply?.id };
  });

  const actions: MessageActions = useMemo(
    () => ({
      onReply: (id) => setReplyTo({ place, id }),
      onEdit: async (id, text) => {
        const { ref: r, stored: rows } = latest.current;
        if (!r) return;
        await editMessage(r, id, text, rows?.find((m) => m.id === id)?.content);
        refresh();
      },
      onDelete: (id) => setDeleting(id),
      onReact: (id, emoji) => {
        const { ref: r, reactions: current } = latest.current;
        if (!r) return;
        toggleReaction(r, id, emoji, current ?? [])
          .then(() => queries.invalidateQueries({ queryKey: reactionKeys.of(placeOf(r)) }))
          .catch(fail);
      },
      onDownload: (file) => {
        fetchFile(file)
          .then(async (blob) =>
            desktopFiles.saveBytes(
              file.name,
              bytesToBase64(new Uint8Array(await blob.arrayBuffer())),
            ),
          )
          .catch(fail);
      },
      imageUrl: (file) => {
        let url = images.current.get(file.path);
        if (!url) {
          url = fetchFile(file).then((blob) => URL.createObjectURL(blob));
          images.current.set(file.path, url);
        }
        return url;
      },
      nameOf,
    }),
    [place, refresh, queries, fail, nameOf],
  );

  /** Sends the files first (each scanned and stored), then the message that carries them. */
  const send = useCallback(
    async (
      text: string,
      attached: readonly File[],
      post: (
        text: string,
        extras: { quotedId: string | null; files: MessageFile[] },
      ) => Promise<unknown>,
    ) => {
      const { ref: r, replyId } = latest.current;
      if (!r) return;
      const sent: MessageFile[] = [];
      try {
        for (const f of attached) sent.push(await sendFile(r, f, getAccessToken));
        await post(text, { quotedId: replyId ?? null, files: sent });
      } catch (e) {
        // Nothing went: what was stored of it goes too.
        void removeFiles(sent).catch(logFailure('[messaging] Removing unsent files failed'));
        throw e;
      }
      setReplyTo(null);
    },
    [getAccessToken],
  );

  const confirmDelete = async () => {
    const r = latest.current.ref;
    const id = deleting;
    if (!r || !id) return;
    const files = latest.current.messages.find((m) => m.id === id)?.files ?? [];
    await deleteMessage(r, id);
    void removeFiles(files).catch(
      logFailure('[messaging] Removing a deleted message’s files failed'),
    );
    refresh();
  };

  return {
    messages: useMemo(
      () =>
        messages.map((m) => {
          const counted = reactions.counted.get(m.id);
          return counted ? { ...m, reactions: counted } : m;
        }),
      [messages, reactions.counted],
    ),
    actions,
    reply: reply
      ? {
          name: nameOf(reply.senderId),
          text:
            reply.text.length > QUOTE_PREVIEW
              ? `${reply.text.slice(0, QUOTE_PREVIEW)}…`
              : reply.text,
        }
      : null,
    cancelReply: () => setReplyTo(null),
    typing: typing.typing.map((id) => nameOf(id)),
    onTyping: typing.onTyping,
    onStopped: typing.onStopped,
    send,
    deleting: deleting !== null,
    cancelDelete: () => setDeleting(null),
    confirmDelete,
    error: error?.place === place ? error.message : null,
    dismissError: () => setError(null),
  };
}
