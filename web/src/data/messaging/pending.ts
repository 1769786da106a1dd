// Messages the user sent that the backend does not show yet: queued in the
// outbox, on their way, or failed there. Each shows in its conversation
// under its delivery mark until its row is delivered and a reload of the
// conversation (which then holds the delivered copy) has come in. Kept
// process-wide, so they survive switching conversations and views; the
// outbox itself keeps them across a restart.

import { create } from 'zustand';

import { onNativeEvent } from '../../bridge/commands';

export interface PendingMessage {
  /** "pending-" and the outbox row id: unique however fast the sends. */
  id: string;
  _pending: true;
  /** The outbox row the message travels in. */
  _outbox_id: string;
  /** "dm:{partnerId}" or "chat:{chatId}". */
  conversation: string;
  senderId: string;
  text: string;
  createdAt: string;
  /** The message it replies to. */
  quotedId?: string;
  /** When the outbox reported the row delivered (ms), else null. */
  deliveredAt: number | null;
  /** The row left the outbox unsent: the thread shows a note in its place. */
  ended?: 'cancelled' | 'expired';
}

interface PendingState {
  messages: PendingMessage[];
  /**
   * Rows reported delivered before their message was added (the outbox may
   * deliver before the enqueue's answer is handled), newest last.
   */
  early: [outboxId: string, at: number][];
  add(m: Omit<PendingMessage, 'id' | '_pending' | 'deliveredAt'>): PendingMessage;
  delivered(outboxId: string, at: number): PendingMessage | null;
  remove(outboxId: string): void;
  /** The row left the outbox unsent (cancelled elsewhere, or expired). */
  end(outboxId: string, why: 'cancelled' | 'expired'): void;
  /** Adds messages read back from the outbox (after a restart) that are not here yet. */
  restore(messages: Omit<PendingMessage, 'id' | '_pending' | 'deliveredAt'>[]): void;
  /** Drops a conversation's delivered messages a reload at `loadedAt` shows. */
  settle(conversation: string, loadedAt: number): void;
  /** Forgets every message (the session ended). */
  clear(): void;
}

export const dmConversation = (partnerId: string) => `dm:${partnerId}`;
export const chatConversation = (chatId: string) => `chat:${chatId}`;

const EARLY_KEPT = 100;

export const usePending = create<PendingState>()((set, get) => ({
  messages: [],
  early: [],
  add: (m) => {
    const early = get().early.find(([id]) => id === m._outbox_id);
    const message: PendingMessage = {
      ...m,
      id: `pending-${m._outbox_id}`,
      _pending: true,
      deliveredAt: early?.[1] ?? null,
    };
    set((s) => ({
      messages: [...s.messages, message],
      early: early ? s.early.filter(([id]) => id !== m._outbox_id) : s.early,
    }));
    return message;
  },
  delivered: (outboxId, at) => {
    const found = get().messages.find((m) => m._outbox_id === outboxId) ?? null;
    if (found)
      set((s) => ({
        messages: s.messages.map((m) =>
          m._outbox_id === outboxId ? { ...m, deliveredAt: at } : m,
        ),
      }));
    else
      set((s) => ({ early: [...s.early, [outboxId, at] as [string, number]].slice(-EARLY_KEPT) }));
    return found;
  },
  clear: () => set({ messages: [], early: [] }),
  end: (outboxId, why) =>
    set((s) =>
      s.messages.some((m) => m._outbox_id === outboxId && !m.ended)
        ? {
            messages: s.messages.map((m) => (m._outbox_id === outboxId ? { ...m, ended: why } : m)),
          }
        : s,
    ),
  restore: (restored) =>
    set((s) => {
      const known = new Set(s.messages.map((m) => m._outbox_id));
      // A row delivered while it was being read back is delivered here too.
      const early = new Map(s.early);
      const added = restored
        .filter((m) => !known.has(m._outbox_id))
        .map((m): PendingMessage => ({
          ...m,
          id: `pending-${m._outbox_id}`,
          _pending: true,
          deliveredAt: early.get(m._outbox_id) ?? null,
        }));
      return added.length
        ? {
            messages: [...added, ...s.messages].sort((a, b) =>
              a.createdAt.localeCompare(b.createdAt),
            ),
          }
        : s;
    }),
  remove: (outboxId) =>
    set((s) => ({ messages: s.messages.filter((m) => m._outbox_id !== outboxId) })),
  settle: (conversation, loadedAt) =>
    set((s) => {
      const kept = s.messages.filter(
        (m) =>
          m.conversation !== conversation || m.deliveredAt === null || m.deliveredAt > loadedAt,
      );
      return kept.length === s.messages.length ? s : { messages: kept };
    }),
}));

/** The pending messages of one conversation, oldest first, that a load at `loadedAt` does not show. */
export function pendingIn(
  messages: readonly PendingMessage[],
  conversation: string,
  loadedAt: number,
): PendingMessage[] {
  return messages.filter(
    (m) => m.conversation === conversation && (m.deliveredAt === null || m.deliveredAt > loadedAt),
  );
}

/** What the queue holds of a message of the user's, as the outbox lists it with its payload. */
export interface QueuedRow {
  id: string;
  channel: string;
  account_id: string;
  enqueued_at: number;
  payload?: unknown;
}

/**
 * The user's messages in the account that the outbox still holds (queued,
 * being sent, failed), as pending messages; `read` turns a stored content
 * into its text (decrypting where it is sealed). Rows of other accounts,
 * other senders or no known form are left out.
 */
export async function queuedMessages(
  rows: readonly QueuedRow[],
  accountId: string,
  userId: string,
  read: (content: unknown, chatId: string | null) => Promise<string>,
): Promise<Omit<PendingMessage, 'id' | '_pending' | 'deliveredAt'>[]> {
  interface Found {
    row: QueuedRow;
    conversation: string;
    chatId: string | null;
    content: unknown;
    createdAt: string;
  }
  const found = rows.flatMap((row): Found[] => {
    const p = row.payload;
    if (row.account_id !== accountId || !p || typeof p !== 'object') return [];
    const { sender_id, recipient_id, chat_id, content } = p as Record<string, unknown>;
    if (sender_id !== userId) return [];
    const createdAt = new Date(row.enqueued_at).toISOString();
    if (row.channel === 'im' && typeof recipient_id === 'string')
      return [
        { row, conversation: dmConversation(recipient_id), chatId: null, content, createdAt },
      ];
    if (row.channel === 'chat' && typeof chat_id === 'string')
      return [
        { row, conversation: chatConversation(chat_id), chatId: chat_id, content, createdAt },
      ];
    return [];
  });
  return Promise.all(
    found.map(async (f) => ({
      _outbox_id: f.row.id,
      conversation: f.conversation,
      senderId: userId,
      text: await read(f.content, f.chatId),
      createdAt: f.createdAt,
    })),
  );
}

/** Follows rows that leave the outbox unsent by expiring. Returns the unsubscribe. */
export function followEndings(): () => void {
  return onNativeEvent('outbox://expired', ({ id }) => {
    if (typeof id === 'string') usePending.getState().end(id, 'expired');
  });
}

/**
 * Follows deliveries: marks the message and calls `reload` with its
 * conversation so the delivered copy comes in. Returns the unsubscribe.
 */
export function followDeliveries(
  reload: (conversation: string) => void,
  now: () => number = Date.now,
): () => void {
  return onNativeEvent('outbox://delivered', ({ id }) => {
    const m = usePending.getState().delivered(id, now());
    if (m) reload(m.conversation);
  });
}
