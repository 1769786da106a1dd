// Messages the user sent that the backend does not show yet: queued in the
// outbox, on their way, or failed there. Each shows in its conversation
// under its delivery mark until its row is delivered and a reload of the
// conversation (which then holds the delivered copy) has come in. Kept
// process-wide, so they survive switching conversations and views; the
// outbox itself keeps them across a restart.

import { create } from 'zustand';

import { onNativeEvent } from '../../bridge/commands';
import { handOver } from '../localCopy';
import { dmConversationId } from './model';

export interface PendingMessage {
  /** "pending-" and the outbox row id: unique however fast the sends. */
  id: string;
  _pending: true;
  /** The outbox row the message travels in. */
  _outbox_id: string;
  /** "dm:{partnerId}" or "chat:{chatId}". */
  conversation: string;
  /** The account it was sent in (older callers leave it out). */
  accountId?: string;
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
      accountId,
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

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

/**
 * The id a delivered row has in the backend: the outbox row's ULID read as
 * the UUID of the same 128 bits (how the outbox keys what it inserts).
 * Null for what is not a ULID.
 */
export function ulidUuid(ulid: string): string | null {
  if (ulid.length !== 26 || ulid[0]! > '7') return null;
  let bits = 0n;
  for (const c of ulid) {
    const v = CROCKFORD.indexOf(c);
    if (v < 0) return null;
    bits = (bits << 5n) | BigInt(v);
  }
  const hex = bits.toString(16).padStart(32, '0');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * Hands a delivered message to the local copy under its backend id, so it
 * is found at once, also when its conversation is closed before the
 * delivered copy is read back (a read later only confirms it).
 */
export function keepDelivered(m: PendingMessage, userId: string, accountId: string): void {
  const id = ulidUuid(m._outbox_id);
  if (!id || m.ended) return;
  const split = m.conversation.indexOf(':');
  const [kind, target] = [m.conversation.slice(0, split), m.conversation.slice(split + 1)];
  if (kind !== 'dm' && kind !== 'chat') return;
  handOver(m.accountId ?? accountId, [
    {
      kind: kind === 'dm' ? 'dm' : 'team',
      conversationId: kind === 'dm' ? dmConversationId(userId, target) : target,
      id,
      senderId: m.senderId,
      role: null,
      text: m.text,
      createdAt: m.createdAt,
      version: 0,
      extra: m.quotedId ? { quoted_id: m.quotedId } : {},
    },
  ]);
}

/**
 * Follows deliveries: marks the message and calls `delivered` with it so
 * the delivered copy comes in. Returns the unsubscribe.
 */
export function followDeliveries(
  delivered: (m: PendingMessage) => void,
  now: () => number = Date.now,
): () => void {
  return onNativeEvent('outbox://delivered', ({ id }) => {
    const m = usePending.getState().delivered(id, now());
    if (m) delivered(m);
  });
}
