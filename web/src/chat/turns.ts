// Runs an AI turn for a chat, outside any view: the preparation (a
// regenerate or an edit), the send, the streamed answer drawn once per
// frame, and what the user sees of it afterwards, all kept in the session's
// turn store (state/turns.ts). The durable writer's reports come back as
// native events: a stored turn refreshes its chat, a refused one shows why
// and gives a refused question back to the composer.

import { flushSync } from 'react-dom';

import { onNativeEvent } from '../bridge/commands';
import { askAboutResult, chatTurns, useTurns, type HandedTurn } from '../state/turns';
import { createLiveText, createStreamDisplay, type StreamDisplay } from './display';
import { createAnswerPreparer } from './MessageList';
import type { ImagePart } from './attachments';
import type { Turn } from './request';
import { sendErrorText, sendMessage, type SendArgs, type SendDeps, type SendEvents } from './send';
import { useTravelling } from '../state/travelling';

export interface TurnRequest {
  chatId: string;
  accountId: string;
  /** The question, or (regenerate, edit) what prepares it; null: nothing to send. */
  question: (signal: AbortSignal) => Promise<{
    text: string;
    history: readonly Turn[];
    prompt?: string;
    images?: readonly ImagePart[];
  } | null>;
  /** The question is already the chat's last user turn (another answer to it). */
  reuseUserTurn?: boolean;
  /** The stored turn this one is a new version of (an edited question, another answer). */
  replaces?: string;
  /** The answer becomes the chat's summary. */
  summary?: boolean;
  /** What goes back into the composer if the question never reaches the writer. */
  restore?: string;
}

export interface TurnEnv {
  deps: SendDeps;
  /** The rest of the send's arguments, read when the question is ready. */
  args(
    chatId: string,
  ): Omit<
    SendArgs,
    | 'chatId'
    | 'text'
    | 'history'
    | 'reuseUserTurn'
    | 'replaces'
    | 'prompt'
    | 'summary'
    | 'images'
    | 'signal'
  >;
  /** Draws the answer; the default draws once per frame into the turn's text. */
  display?(show: (text: string) => void): StreamDisplay;
  /** The chat's stored messages (and its place in the list) may have changed. */
  refresh(chatId: string, accountId: string): void;
}

function frameDisplay(show: (text: string) => void): StreamDisplay {
  // In the frame that shows it: a scheduled render would wait behind the
  // stream's own deliveries and the bubble would lag far behind.
  return createStreamDisplay((text) => flushSync(() => show(text)), {}, createAnswerPreparer());
}

let refreshChat: TurnEnv['refresh'] | null = null;

/** Follows the durable writer's reports (listening once per page). */
export function followWriter(refresh: TurnEnv['refresh']) {
  const listening = refreshChat !== null;
  refreshChat = refresh;
  if (listening) return;
  onNativeEvent('outbox://turn_stored', (e) => refreshChat?.(e.chat_id, e.account_id));
  onNativeEvent('outbox://turn_failed', (e) => {
    const turns = useTurns.getState();
    turns.patch(e.chat_id, (c) => {
      const refused = c.handed.find((t) => t.id === e.id);
      return {
        handed: c.handed.filter((t) => t.id !== e.id),
        error: e.message,
        restore: refused?.role === 'user' && !c.restore ? refused.text : c.restore,
      };
    });
    refreshChat?.(e.chat_id, e.account_id);
  });
}

/**
 * Starts a turn in `r.chatId`; false (and nothing happens) while the chat
 * has one in progress. Resolves when the turn has ended.
 */
export async function runTurn(env: TurnEnv, r: TurnRequest): Promise<boolean> {
  const store = useTurns.getState();
  if (chatTurns(r.chatId).active) return false;
  followWriter(env.refresh);
  const controller = new AbortController();
  const live = createLiveText();
  const display = (env.display ?? frameDisplay)(live.set);
  store.patch(r.chatId, () => ({
    active: {
      phase: 'preparing',
      answerId: null,
      live,
      controller,
      replaces: r.replaces ?? null,
      tools: [],
    },
    warning: null,
    error: null,
  }));
  const hand = (turn: HandedTurn) =>
    store.patch(r.chatId, (c) => ({ handed: [...c.handed.filter((t) => t.id !== turn.id), turn] }));
  let questionHanded = false;
  let answerId: string | null = null;
  let answerHanded = false;
  let answer = '';
  let calls: HandedTurn['tools'] = [];
  const events: SendEvents = {
    onText: (text) => {
      answer = text;
      display.set(text);
    },
    onAnswerId: (id) => {
      answerId = id;
      store.patch(r.chatId, (c) => ({
        active: c.active && { ...c.active, phase: 'streaming', answerId: id },
      }));
    },
    onWarning: (warning) => store.patch(r.chatId, () => ({ warning })),
    onRateLimit: (rateLimit) => store.patch(r.chatId, () => ({ rateLimit })),
    onQueued: (m) => useTravelling.getState().add({ ...m, chatId: r.chatId }),
    onQuestionStored: (q) => {
      questionHanded = true;
      hand({ id: q.id, role: 'user', text: q.text, replaces: r.replaces });
    },
    onAnswerStored: (a) => {
      answerHanded = true;
      hand({
        id: a.id,
        role: 'assistant',
        text: a.text,
        replaces: r.reuseUserTurn ? r.replaces : undefined,
        summary: r.summary,
        ...(a.tools ? { tools: a.tools } : {}),
      });
    },
    onToolCalls: (tools) => {
      calls = tools;
      store.patch(r.chatId, (c) => ({ active: c.active && { ...c.active, tools } }));
    },
    onAsk: askAboutResult,
  };
  let failure: string | null = null;
  try {
    const question = await r.question(controller.signal);
    if (question && !controller.signal.aborted) {
      await sendMessage(
        env.deps,
        {
          ...env.args(r.chatId),
          chatId: r.chatId,
          text: question.text,
          history: question.history,
          reuseUserTurn: r.reuseUserTurn,
          replaces: r.replaces,
          prompt: question.prompt,
          images: question.images,
          summary: r.summary,
          signal: controller.signal,
        },
        events,
      );
    }
  } catch (e) {
    failure = sendErrorText(e);
  } finally {
    // The stored answer replaces the bubble once it shows everything.
    await display.settled();
    display.reset();
    // An answer the writer could not take stays on screen with the error.
    // Another answer that failed is not kept: the one it was to replace stays.
    if (
      answerId &&
      (answer || calls?.length) &&
      !answerHanded &&
      !(r.reuseUserTurn && r.replaces)
    ) {
      hand({ id: answerId, role: 'assistant', text: answer, summary: r.summary, tools: calls });
      failure ??= 'The answer could not be saved.';
    }
    store.patch(r.chatId, (c) => ({
      active: null,
      error: failure ?? c.error,
      restore:
        !questionHanded && r.restore && (failure || controller.signal.aborted)
          ? r.restore
          : c.restore,
    }));
    env.refresh(r.chatId, r.accountId);
  }
  return true;
}

/** Handed turns of the chat the stored messages do not hold yet. */
export function unsettled(handed: readonly HandedTurn[], storedIds: ReadonlySet<string>) {
  return handed.filter((t) => !storedIds.has(t.id));
}
