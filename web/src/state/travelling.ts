// Questions queued in the outbox while the AI channel was down, shown in
// their chat until the write-back stores them (the stored row has the same
// id) or the user cancels them. Process-wide, so they survive switching
// chats and views.

import { create } from 'zustand';

export interface TravellingMessage {
  id: string;
  chatId: string;
  text: string;
  outboxId: string;
  createdAt: string;
  /** What the user should know of how it will be answered. */
  note?: string;
}

interface TravellingState {
  messages: TravellingMessage[];
  add(m: TravellingMessage): void;
  remove(id: string): void;
  /** Drops the question travelling in this outbox row. */
  removeByOutbox(outboxId: string): void;
  /** Drops those whose id the chat's stored messages now hold. */
  settle(chatId: string, storedIds: ReadonlySet<string>): void;
  clear(): void;
}

export const useTravelling = create<TravellingState>()((set) => ({
  messages: [],
  add: (m) => set((s) => ({ messages: [...s.messages, m] })),
  remove: (id) => set((s) => ({ messages: s.messages.filter((m) => m.id !== id) })),
  removeByOutbox: (outboxId) =>
    set((s) => ({ messages: s.messages.filter((m) => m.outboxId !== outboxId) })),
  settle: (chatId, stored) =>
    set((s) => {
      const kept = s.messages.filter((m) => m.chatId !== chatId || !stored.has(m.id));
      return kept.length === s.messages.length ? s : { messages: kept };
    }),
  clear: () => set({ messages: [] }),
}));
