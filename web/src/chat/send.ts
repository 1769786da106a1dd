// Sending a question: checks, the choice between streaming the answer now
// (the AI channel is up) and queueing the request in the outbox (it is
// not), and the hand-over of both turns to the native durable writer. Pure
// of React; the chat's turn runner (turns.ts) wraps it. A Stop that comes
// before the stream began ends the send before anything more is done.

import type { ChatMessage, CompletionMeta, StreamEvent } from '../bridge/commands';
import { log } from '../bridge/desktop';
import { BridgeError } from '../bridge/errors';
import type { Content, EncryptionMode } from '../crypto';
import { errorText } from '../lib/errors';
import { acceptsImages, catalogueProvider } from '../data/catalogue';
import type { ImagePart } from './attachments';
import { buildMessages, type Turn } from './request';
import { withRetries } from './retry';

export const MAX_TOKENS = 4096;
export const BLOCKED_TEXT = 'Message blocked by Brindlecot compliance policy.';
export const OFFLINE_IMAGES_TEXT =
  'The AI service is offline. Questions with images cannot wait in the offline queue; send it again when the service is back.';
export const noImagesText = (model: string) =>
  `${model} does not accept images. Choose a model that does, or remove the image.`;
export const OFFLINE_SUMMARY_TEXT = 'The AI service is offline. Summarise again when it is back.';
export const OFFLINE_ENCRYPTED_TEXT =
  'The AI service is offline. Questions in encrypted team chats cannot wait in the offline queue; send it again when the service is back.';

export interface SendDeps {
  providerEnabled(accountId: string, provider: string): Promise<boolean>;
  aiChannelState(): Promise<string>;
  encryptionMode(accountId: string): Promise<EncryptionMode>;
  encrypt(text: string, accountId: string, chatId: string): Promise<Content>;
  /** Hands a turn (a desktop_messages row in its stored form) to the durable writer. */
  storeTurn(row: Record<string, unknown>): Promise<void>;
  getAccessToken(): Promise<string | null>;
  stream(
    request: {
      apiKey: string;
      messages: ChatMessage[];
      model: string;
      maxTokens: number;
      anthropicToken: null;
      provider: string;
      accountId: string;
    },
    onEvent: (e: StreamEvent) => void,
    signal: AbortSignal,
  ): Promise<CompletionMeta>;
  enqueue(args: {
    channel: 'ai';
    conversation_id: string;
    account_id: string;
    payload: unknown;
    metadata: unknown;
  }): Promise<{ id: string }>;
  sleep(ms: number): Promise<void>;
  newId(): string;
}

export interface SendArgs {
  chatId: string;
  accountId: string;
  userId: string | null;
  text: string;
  isTeamChat: boolean;
  skill: { provider: string | null; model: string | null; system_prompt: string | null } | null;
  selectedProviderId: string | null;
  selectedModelId: string | null;
  /** The system prompt when the skill has none (the project's, or its file context). */
  projectPrompt(): Promise<string | null>;
  /** The chat's earlier turns, oldest first, as display text. */
  history: readonly Turn[];
  /** The question is already the chat's last user turn (another answer to it). */
  reuseUserTurn?: boolean;
  /**
   * The turn this one is a new version of: the question it rewrites, or
   * (with `reuseUserTurn`) the answer it asks again. The backend keeps the
   * old one as an earlier version once the new one is stored.
   */
  replaces?: string;
  /** What the model is asked, when not the stored question itself (a summary). */
  prompt?: string;
  /** The answer is stored as the chat's summary, where the model's context starts. */
  summary?: boolean;
  /** Images sent with the question (its text records them). */
  images?: readonly ImagePart[];
  signal: AbortSignal;
}

export interface SendEvents {
  onText(answerSoFar: string): void;
  /** A warning for the banner; null takes back one an attempt raised that a retry replaced. */
  onWarning(text: string | null): void;
  onRateLimit(info: { remaining: number; total: number }): void;
  /** The id the answer will be stored under, known before it streams. */
  onAnswerId?(id: string): void;
  /** The question went to the outbox: the view shows it as travelling. */
  onQueued(message: { id: string; text: string; outboxId: string; createdAt: string }): void;
  /** The question is with the durable writer: a later failure loses no text. */
  onQuestionStored?(question: { id: string; text: string }): void;
  /** The answer (whole, or what arrived before Stop or a failure) is with the writer. */
  onAnswerStored?(answer: { id: string; text: string }): void;
}

export interface SendOutcome {
  path: 'direct' | 'outbox';
  stopped: boolean;
}

const STOPPED: SendOutcome = { path: 'direct', stopped: true };

/** The skill's provider when the catalogue has it, else the chosen one; throws when neither is usable. */
export function resolveProvider(
  skill: { provider: string | null } | null,
  selectedProviderId: string | null,
) {
  const id = catalogueProvider(skill?.provider) ? skill!.provider! : selectedProviderId;
  const provider = catalogueProvider(id);
  if (!provider) throw new Error(`Provider ${id ?? 'none'} not configured`);
  return provider;
}

/** A failed send in the user's words: the gateway's refusals as the stream showed them. */
export function sendErrorText(e: unknown): string {
  if (e instanceof BridgeError && e.kind === 'api' && e.code) {
    return warningOf({ code: e.code, message: e.message });
  }
  return errorText(e);
}

function warningOf(e: { code: string; message: string }): string {
  if (e.code === 'CONTENT_BLOCKED') return BLOCKED_TEXT;
  return `${e.code || 'UNKNOWN'}: ${e.message || 'Unknown error'}`;
}

export async function sendMessage(
  deps: SendDeps,
  a: SendArgs,
  on: SendEvents,
): Promise<SendOutcome> {
  const skill = a.skill;
  if (skill?.provider) {
    let enabled: boolean;
    try {
      enabled = await deps.providerEnabled(a.accountId, skill.provider);
    } catch {
      throw new Error(`Unable to verify provider "${skill.provider}" availability.`);
    }
    if (!enabled) {
      throw new Error(
        `Provider "${skill.provider}" is not enabled in your tenant's gateway configuration`,
      );
    }
  }
  const stopped = () => a.signal.aborted;
  if (stopped()) return STOPPED;
  const provider = resolveProvider(skill, a.selectedProviderId);
  const chosenModel = skill?.model || a.selectedModelId;
  const model = chosenModel || provider.defaultModel;
  const images = a.images ?? [];
  if (images.length && !acceptsImages(model)) throw new Error(noImagesText(model));

  let direct: boolean;
  try {
    const ai = await deps.aiChannelState();
    direct = ai === 'online' || ai === 'degraded';
  } catch {
    direct = true;
  }
  // The offline queue stores plain answers: a summary waits for the service.
  if (!direct && a.summary) throw new Error(OFFLINE_SUMMARY_TEXT);
  if (!direct && images.length) throw new Error(OFFLINE_IMAGES_TEXT);
  if (!direct && a.isTeamChat && (await deps.encryptionMode(a.accountId)) !== 'rls_only') {
    // The outbox writes answers in the clear; an encrypted chat must not get one.
    throw new Error(OFFLINE_ENCRYPTED_TEXT);
  }

  const store = (text: string): Promise<Content> =>
    a.isTeamChat ? deps.encrypt(text, a.accountId, a.chatId) : Promise.resolve({ plaintext: text });
  const userContent = await store(a.text);
  const systemPrompt = skill?.system_prompt || (await a.projectPrompt());
  const messages = buildMessages(systemPrompt, a.history, a.prompt ?? a.text, model, images);
  if (stopped()) return STOPPED;

  if (!direct) {
    const id = deps.newId();
    const row = await deps.enqueue({
      channel: 'ai',
      conversation_id: a.chatId,
      account_id: a.accountId,
      payload: { model, max_tokens: MAX_TOKENS, stream: false, messages },
      metadata: {
        chat_id: a.chatId,
        account_id: a.accountId,
        provider: provider.id,
        model,
        sender_id: a.userId,
        is_team_chat: a.isTeamChat,
        ...(a.reuseUserTurn ? {} : { user_message_id: id, user_content: userContent }),
        ...(a.replaces ? { replaces: a.replaces } : {}),
      },
    });
    if (!a.reuseUserTurn) {
      on.onQueued({ id, text: a.text, outboxId: row.id, createdAt: new Date().toISOString() });
    }
    return { path: 'outbox', stopped: false };
  }

  const token = await deps.getAccessToken();
  if (!token) throw new Error('Not authenticated');
  if (stopped()) return STOPPED;
  if (!a.reuseUserTurn) {
    const id = deps.newId();
    await deps.storeTurn({
      id,
      chat_id: a.chatId,
      sender_id: a.userId,
      content: userContent,
      role: 'user',
      provider: a.selectedProviderId,
      model: a.selectedModelId,
      ...(a.replaces ? { replaces: a.replaces } : {}),
    });
    on.onQuestionStored?.({ id, text: a.text });
  }

  const answerId = deps.newId();
  const answerReplaces = a.reuseUserTurn ? a.replaces : undefined;
  on.onAnswerId?.(answerId);
  let answer = '';
  // The most any failed attempt delivered: kept if no attempt completes.
  let longest = '';
  let meta: CompletionMeta | null = null;
  const writeAnswer = async (text: string) => {
    await deps.storeTurn({
      id: answerId,
      chat_id: a.chatId,
      sender_id: null,
      content: a.summary ? { ...(await store(text)), kind: 'summary' } : await store(text),
      role: 'assistant',
      provider: provider.id,
      model: chosenModel ?? null,
      ...(answerReplaces ? { replaces: answerReplaces } : {}),
    });
    on.onAnswerStored?.({ id: answerId, text });
  };
  try {
    meta = await withRetries(
      () =>
        deps.stream(
          {
            apiKey: token,
            messages,
            model,
            maxTokens: MAX_TOKENS,
            anthropicToken: null,
            provider: provider.id,
            accountId: a.accountId,
          },
          (e) => {
            if (e.type === 'delta') {
              answer += e.text;
              on.onText(answer);
            } else if (e.type === 'error') {
              on.onWarning(warningOf(e));
            } else if (e.type === 'warning') {
              on.onWarning(e.text);
            }
          },
          a.signal,
        ),
      {
        sleep: deps.sleep,
        stopped,
        onRetry: () => {
          if (answer.length > longest.length) longest = answer;
          answer = '';
          on.onText('');
          // The failed attempt's error is over once the next one starts.
          on.onWarning(null);
        },
      },
    );
  } catch (e) {
    if (!stopped()) {
      // The service went away mid-answer: what arrived stays in the chat
      // (the banner shows the error); the send still fails with it.
      // Another answer that failed leaves the answer it was to replace.
      const kept = answerReplaces ? '' : answer.length >= longest.length ? answer : longest;
      if (kept) {
        await writeAnswer(kept).catch((w: unknown) =>
          log('warn', `[chat] Keeping the partial answer failed: ${errorText(w)}`),
        );
      }
      throw e;
    }
  }
  if (meta?.rate_limit_remaining != null && meta.rate_limit_total != null) {
    const remaining = Number(meta.rate_limit_remaining);
    const total = Number(meta.rate_limit_total);
    if (Number.isFinite(remaining) && Number.isFinite(total)) on.onRateLimit({ remaining, total });
  }
  // A stopped answer keeps what arrived; one that never started leaves no turn.
  if (!meta && !answer) return STOPPED;
  if (stopped() && !answer) return STOPPED;
  await writeAnswer(answer);
  return { path: 'direct', stopped: stopped() };
}
