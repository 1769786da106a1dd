// A conversation's messages as the thread shows them: the newest loaded
// rows as display text (mentions of the user marked), then the user's
// messages still travelling that the load does not show yet. A load that
// began after a pending message was delivered settles it.
//
// Only the newest page of rows is read at first, more as the user scrolls
// back: an encrypted message costs a key agreement to read, so a long
// thread's first screen does not wait for its whole history. A row shows
// once its text is read, so the thread never flashes empty bubbles.

import { useCallback, useEffect, useMemo, useState } from 'react';

import { INTEGRITY_FAILED, NOT_AVAILABLE } from '../crypto';
import { useMessageTexts, useSideRecords } from '../data/chats';
import { useSenderChecks } from '../data/senderChecks';
import {
  handOver,
  reconcileConversation,
  useLocalConversation,
  useReadFailed,
  type LocalKind,
  type LocalMessage,
  type LocalMessageIn,
} from '../data/localCopy';
import { parseFiles } from '../data/messaging/files';
import { useSessionAccess } from '../session/access';
import { mentionsUser } from '../data/messaging/model';
import { pendingIn, usePending } from '../data/messaging/pending';
import { useUiStore, type FocusedMessage } from '../state/uiStore';
import type { Loaded } from '../data/messaging/queries';
import type { ThreadMessage } from './Thread';

interface StoredMessage {
  id: string;
  sender_id: string | null;
  content: unknown;
  created_at: string;
  /** Direct messages only: when the recipient read it. */
  read_at?: string | null;
  edited_at?: string | null;
  deleted_at?: string | null;
  /** The message it replies to. */
  quoted_id?: string | null;
}

/** Rows read at first, and added each time the user scrolls back. */
export const THREAD_PAGE = 30;

export interface ThreadWindow {
  messages: ThreadMessage[];
  /** Loaded rows older than those shown. */
  earlier: number;
  showEarlier(): void;
  /** Rows are loaded but none is read yet (show "Loading…", not "empty"). */
  reading: boolean;
  /** The messages shown come from the local copy (the backend's are not read yet). */
  fromCopy: boolean;
  /** …because the backend could not be read. */
  offline: boolean;
}

/** Where the thread's messages are kept in the local copy, and the conversation's name there. */
export interface ThreadCopy {
  kind: Extract<LocalKind, 'dm' | 'team'>;
  id: string;
  title: string;
}

/** Folds case and accents, so "cafe" finds "Café". */
function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/** Whether a message's text holds the search (any case, any accents). */
export function matchesSearch(text: string, search: string): boolean {
  const wanted = fold(search.trim());
  return !wanted || fold(text).includes(wanted);
}

/**
 * `conversation` is the pending store's key ("" with nothing open);
 * `chatId` scopes the reader for team chats (null for direct messages).
 * With a `search`, every loaded message is read (decrypted here, in the
 * client) and only those that hold it are shown.
 */
export function useThreadMessages(
  loaded: Loaded<StoredMessage[]> | undefined,
  conversation: string,
  chatId: string | null,
  {
    search = '',
    readSince,
    place,
    copy,
    loadFailed = false,
  }: {
    search?: string;
    /**
     * The conversation in the local copy: what is read is handed over, and
     * the newest messages kept there show until the backend's are read (or
     * instead of them when it cannot be read).
     */
    copy?: ThreadCopy;
    /** Reading the rows from the backend is failing (tried again or given up). */
    loadFailed?: boolean;
    /**
     * Where its messages' signatures are bound (the chat id, or the direct
     * conversation's id); without it senders are not checked.
     */
    place?: string;
    /**
     * Team chats: since when the user has not read (null: since the chat
     * began); others' messages after it are unread. Direct messages carry
     * their own read time.
     */
    readSince?: string | null;
  } = {},
): ThreadWindow {
  const access = useSessionAccess();
  const userId = access.user.id;
  const pending = usePending((s) => s.messages);
  // Each conversation opens on its newest page.
  const [page, setPage] = useState({ conversation, size: THREAD_PAGE });
  const searching = !!search.trim();
  const paged = page.conversation === conversation ? page.size : THREAD_PAGE;
  if (page.conversation !== conversation) setPage({ conversation, size: THREAD_PAGE });
  const rows = loaded?.rows;
  const size = searching ? (rows?.length ?? 0) : paged;
  const shown = useMemo(() => rows?.slice(-size), [rows, size]);
  const { texts, failed } = useMessageTexts(shown, chatId);
  const fileRecords = useSideRecords(shown, chatId, 'files');
  const unverified = useSenderChecks(shown, place);
  const loadedAt = loaded?.startedAt ?? 0;
  const earlier = Math.max(0, (rows?.length ?? 0) - size);
  const showEarlier = useCallback(
    () =>
      setPage((p) =>
        p.conversation === conversation ? { conversation, size: p.size + THREAD_PAGE } : p,
      ),
    [conversation],
  );

  useEffect(() => {
    if (conversation && loadedAt) usePending.getState().settle(conversation, loadedAt);
  }, [conversation, loadedAt]);

  const all = useMemo(() => {
    // A reply's quote: the quoted message's sender and text, when it is loaded.
    const quoteOf = (id: string | null | undefined): ThreadMessage['quote'] => {
      if (!id) return undefined;
      const q = rows?.find((r) => r.id === id);
      const text = texts.get(id);
      if (!q) return { id, senderId: null, text: null };
      return { id, senderId: q.sender_id, text: text ?? null, deleted: !!q.deleted_at };
    };
    return [
      ...(shown ?? []).flatMap((r): ThreadMessage[] => {
        // A reader that failed outright leaves the text empty rather than the row out.
        const text = texts.get(r.id) ?? (failed ? '' : undefined);
        if (text === undefined) return [];
        const deleted = !!r.deleted_at;
        const files = deleted ? [] : parseFiles(fileRecords.get(r.id));
        return [
          {
            id: r.id,
            senderId: r.sender_id,
            text: deleted ? '' : text,
            createdAt: r.created_at,
            mentionsMe:
              !deleted && r.sender_id !== userId && mentionsUser(text, access.members, userId),
            unread:
              r.sender_id !== userId &&
              (readSince === undefined
                ? r.read_at === null
                : readSince === null || Date.parse(r.created_at) > Date.parse(readSince)),
            seen: r.sender_id === userId && !!r.read_at,
            ...(deleted ? { deleted } : r.edited_at ? { edited: true } : {}),
            ...(!deleted && unverified.has(r.id) ? { unverified: true } : {}),
            ...(r.quoted_id && !deleted ? { quote: quoteOf(r.quoted_id) } : {}),
            ...(files.length ? { files } : {}),
          },
        ];
      }),
      ...pendingIn(pending, conversation, loadedAt).map((p): ThreadMessage =>
        p.ended
          ? { id: p.id, senderId: p.senderId, text: p.text, createdAt: p.createdAt, ended: p.ended }
          : {
              id: p.id,
              senderId: p.senderId,
              text: p.text,
              createdAt: p.createdAt,
              outboxId: p._outbox_id,
              ...(p.quotedId ? { quote: quoteOf(p.quotedId) } : {}),
            },
      ),
    ];
  }, [
    rows,
    shown,
    texts,
    fileRecords,
    failed,
    pending,
    conversation,
    loadedAt,
    userId,
    access.members,
    readSince,
    unverified,
  ]);
  const messages = useMemo(
    () => (searching ? all.filter((m) => matchesSearch(m.text, search)) : all),
    [all, searching, search],
  );
  const reading = !failed && !!shown?.length && shown.every((r) => !texts.has(r.id));

  // What was read goes into the local copy; what the backend no longer has leaves it.
  const accountId = access.accountId;
  const copyKind = copy?.kind;
  const copyId = copy?.id;
  const copyTitle = copy?.title;
  useEffect(() => {
    if (!copyKind || !copyId || !rows) return;
    const out: LocalMessageIn[] = [];
    for (const r of rows) {
      const text = texts.get(r.id);
      if (r.deleted_at || text === undefined || text === NOT_AVAILABLE || text === INTEGRITY_FAILED)
        continue;
      const files = parseFiles(fileRecords.get(r.id));
      out.push({
        kind: copyKind,
        conversationId: copyId,
        id: r.id,
        senderId: r.sender_id,
        role: null,
        text,
        createdAt: r.created_at,
        version: r.edited_at ? Date.parse(r.edited_at) || 0 : 0,
        extra: {
          ...(r.edited_at ? { edited: true } : {}),
          ...(r.quoted_id ? { quoted_id: r.quoted_id } : {}),
          ...(files.length ? { files } : {}),
          ...(unverified.has(r.id) ? { unverified: true } : {}),
          ...(r.read_at ? { read: true } : {}),
        },
      });
    }
    handOver(
      accountId,
      out,
      copyTitle ? { kind: copyKind, id: copyId, title: copyTitle } : undefined,
    );
  }, [accountId, copyKind, copyId, copyTitle, rows, texts, fileRecords, unverified]);
  useEffect(() => {
    if (!copyKind || !copyId || !rows || !loadedAt) return;
    const kept = rows.filter((r) => !r.deleted_at).map((r) => r.id);
    reconcileConversation(accountId, copyKind, copyId, kept, loadedAt);
  }, [accountId, copyKind, copyId, rows, loadedAt]);

  // Until the backend's rows are read (or when they cannot be), the copy's.
  const local = useLocalConversation(accountId, copyKind ?? 'dm', copyId ?? null).data;
  const unreachable = useReadFailed(conversation, loadFailed, !!rows);
  const fromCopy = !!local?.length && (!rows || reading) && !searching;
  const copied = useMemo(
    () =>
      fromCopy && local
        ? [
            ...local.map((m) => fromLocal(m, local, userId, access.members)),
            ...pendingIn(pending, conversation, 0).flatMap((p): ThreadMessage[] =>
              p.ended
                ? []
                : [
                    {
                      id: p.id,
                      senderId: p.senderId,
                      text: p.text,
                      createdAt: p.createdAt,
                      outboxId: p._outbox_id,
                    },
                  ],
            ),
          ]
        : null,
    [fromCopy, local, userId, access.members, pending, conversation],
  );
  if (copied)
    return {
      messages: copied,
      earlier: 0,
      showEarlier,
      reading: false,
      fromCopy: true,
      offline: unreachable,
    };
  return { messages, earlier, showEarlier, reading, fromCopy: false, offline: false };
}

/** A message of the local copy as the thread shows it. */
function fromLocal(
  m: LocalMessage,
  all: readonly LocalMessage[],
  userId: string,
  members: Parameters<typeof mentionsUser>[1],
): ThreadMessage {
  const x = m.extra;
  const quotedId = typeof x.quoted_id === 'string' ? x.quoted_id : null;
  const quoted = quotedId ? all.find((q) => q.id === quotedId) : undefined;
  const files = Array.isArray(x.files) ? parseFiles(JSON.stringify(x.files)) : [];
  return {
    id: m.id,
    senderId: m.senderId,
    text: m.text,
    createdAt: m.createdAt,
    mentionsMe: m.senderId !== userId && mentionsUser(m.text, members, userId),
    seen: m.senderId === userId && x.read === true,
    ...(x.edited === true ? { edited: true } : {}),
    ...(x.unverified === true ? { unverified: true } : {}),
    ...(quotedId
      ? { quote: { id: quotedId, senderId: quoted?.senderId ?? null, text: quoted?.text ?? null } }
      : {}),
    ...(files.length ? { files } : {}),
  };
}

/** The message to bring into view in this thread (a search hit), if `mine` says it is this one's. */
export function useFocusedMessage(mine: (f: FocusedMessage) => boolean) {
  const focused = useUiStore((s) =>
    s.focusedMessage && mine(s.focusedMessage) ? s.focusedMessage : null,
  );
  return useMemo(
    () =>
      focused
        ? {
            id: focused.messageId,
            terms: focused.terms,
            done: () => useUiStore.getState().focusMessage(null),
          }
        : null,
    [focused],
  );
}
