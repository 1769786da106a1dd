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
  /** When the outbox reported the row delivered (ms), else null. */
  deliveredAt: number | null;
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
