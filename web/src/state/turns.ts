// The AI turns of the signed-in session, per chat. A turn lives here, not
// in the chat pane, so it goes on when its chat or view is left and
// returning shows it live with its Stop; a chat with a turn in progress
// takes no second question. What a turn handed to the durable writer stays
// on show (and in the next question's history) until the chat's stored
// messages hold it. The chat view runs turns (chat/turns.ts); the frame
// ends them with the session.

import { create } from 'zustand';

import type { AssistantToolCall } from '../services/toolCalls';

/** The streamed answer as far as it is shown, read by the streaming bubble. */
export interface TurnText {
  get(): string;
  set(text: string): void;
  subscribe(listener: () => void): () => void;
}

export type TurnPhase = 'preparing' | 'streaming';

export interface ActiveTurn {
  phase: TurnPhase;
  /** The id the answer will be stored under, once known. */
  answerId: string | null;
  live: TurnText;
  controller: AbortController;
  /** The stored turn this one is a new version of: hidden, with what follows, while it runs. */
  replaces: string | null;
  /** The tool calls the answer has made so far. */
  tools: readonly AssistantToolCall[];
}

/** A question or answer the durable writer has, until the chat's rows include it. */
export interface HandedTurn {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  /** The stored turn it is a new version of. */
  replaces?: string | null;
  /** The answer is the chat's summary. */
  summary?: boolean;
  /** The tool calls the answer made. */
  tools?: readonly AssistantToolCall[];
}

export interface RateLimit {
  remaining: number;
  total: number;
}

export interface ChatTurns {
  active: ActiveTurn | null;
  handed: readonly HandedTurn[];
  /** The stream's warning, shown above the messages. */
  warning: string | null;
  /** Why the last turn failed, in the user's words. */
  error: string | null;
  /** A question that was not sent, to go back into this chat's composer. */
  restore: string | null;
  rateLimit: RateLimit | null;
}

export const NO_TURNS: ChatTurns = {
  active: null,
  handed: [],
  warning: null,
  error: null,
  restore: null,
  rateLimit: null,
};

interface TurnsState {
  chats: Readonly<Record<string, ChatTurns>>;
  /** Changes one chat's record. */
  patch(chatId: string, change: (c: ChatTurns) => Partial<ChatTurns>): void;
  /** Stops the chat's turn (also while it is still being prepared). */
  stop(chatId: string): void;
  /** Drops handed turns the chat's stored messages now hold. */
  settle(chatId: string, storedIds: ReadonlySet<string>): void;
  /** Takes the text waiting for the chat's composer. */
  takeRestore(chatId: string): string | null;
  dismissBanner(chatId: string): void;
  /** Stops every turn and forgets them all (the session ended). */
  endSession(): void;
}

export const useTurns = create<TurnsState>()((set, get) => ({
  chats: {},
  patch: (chatId, change) =>
    set((s) => {
      const current = s.chats[chatId] ?? NO_TURNS;
      return { chats: { ...s.chats, [chatId]: { ...current, ...change(current) } } };
    }),
  stop: (chatId) => get().chats[chatId]?.active?.controller.abort(),
  settle: (chatId, stored) => {
    const current = get().chats[chatId];
    if (!current?.handed.some((t) => stored.has(t.id))) return;
    get().patch(chatId, (c) => ({ handed: c.handed.filter((t) => !stored.has(t.id)) }));
  },
  takeRestore: (chatId) => {
    const text = get().chats[chatId]?.restore ?? null;
    if (text !== null) get().patch(chatId, () => ({ restore: null }));
    return text;
  },
  dismissBanner: (chatId) => get().patch(chatId, () => ({ warning: null, error: null })),
  endSession: () => {
    for (const c of Object.values(get().chats)) c.active?.controller.abort();
    set({ chats: {} });
  },
}));

// The user's answers to "Send this result to the model?", by call id.
const decisions = new Map<string, (send: boolean) => void>();

/** Waits for the user's answer about a call's result; Stop answers no. */
export function askAboutResult(callId: string, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    const answer = (send: boolean) => {
      decisions.delete(callId);
      signal.removeEventListener('abort', stopped);
      resolve(send);
    };
    const stopped = () => answer(false);
    if (signal.aborted) return resolve(false);
    decisions.set(callId, answer);
    signal.addEventListener('abort', stopped);
  });
}

/** The user's answer; false when nothing waits for one. */
export function decideAboutResult(callId: string, send: boolean): boolean {
  const answer = decisions.get(callId);
  answer?.(send);
  return !!answer;
}

/** The chat's record, or the empty one. */
export function chatTurns(chatId: string): ChatTurns {
  return useTurns.getState().chats[chatId] ?? NO_TURNS;
}
