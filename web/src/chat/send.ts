// Sending a question: checks, the choice between streaming the answer now
// (the AI channel is up) and queueing the request in the outbox (it is
// not), and the hand-over of both turns to the native durable writer. Pure
// of React; the chat's turn runner (turns.ts) wraps it. A Stop that comes
// before the stream began ends the send before anything more is done.

import type { ChatMessage, CompletionMeta, StreamEvent, ToolSpec } from '../bridge/commands';
import { log } from '../bridge/desktop';
import { BridgeError } from '../bridge/errors';
import type { Content, EncryptionMode } from '../crypto';
import { errorText } from '../lib/errors';
import { acceptsImages, catalogueProvider } from '../data/catalogue';
import type { ImagePart } from './attachments';
import type { Tool, ToolResult } from '../services/hub';
import { buildMessages, type Turn } from './request';
import { withRetries } from './retry';
import {
  keptCall,
  newCall,
  offerTools,
  type AssistantToolCall,
  type CheckpointStatus,
} from '../services/toolCalls';
import { START, step, type LoopAction, type LoopEvent, type LoopState } from './toolLoop';

export const MAX_TOKENS = 4096;
export const BLOCKED_TEXT = 'Message blocked by Brindlecot compliance policy.';
export const OFFLINE_IMAGES_TEXT =
  'The AI service is offline. Questions with images cannot wait in the offline queue; send it again when the service is back.';
export const noImagesText = (model: string) =>
  `${model} does not accept images. Choose a model that does, or remove the image.`;
export const OFFLINE_SUMMARY_TEXT = 'The AI service is offline. Summarise again when it is back.';
export const QUEUED_WITHOUT_TOOLS =
  'Queued while the AI service is offline: the answer will come without the use of tools.';
/** How often a checkpoint the answer waits for is read again. */
export const CHECKPOINT_POLL_MS = 3000;
export const OFFLINE_ENCRYPTED_TEXT =
  'The AI service is offline. Questions in encrypted team chats cannot wait in the offline queue; send it again when the service is back.';

export interface SendDeps {
  providerEnabled(accountId: string, provider: string): Promise<boolean>;
  aiChannelState(): Promise<string>;
  encryptionMode(accountId: string): Promise<EncryptionMode>;
  /** A text in the team chat's stored form; signed by this device when the sender is named. */
  /** See `encryptForChat`: signed when `senderId` is given, as its signer when `vouched`. */
  encrypt(
    text: string,
    accountId: string,
    chatId: string,
    senderId?: string,
    vouched?: boolean,
  ): Promise<Content>;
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
      tools?: ToolSpec[];
      toolChoice?: 'auto' | 'none';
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
  /** One call of a tool at the hub for the assistant (again under an approved checkpoint). */
  callTool?(
    name: string,
    args: Record<string, unknown>,
    meta: { chatId: string; checkpointId?: string },
  ): Promise<ToolResult>;
  /** Where a checkpoint stands; null while it cannot be read. */
  checkpointState?(id: string): Promise<{ status: CheckpointStatus; reason: string | null } | null>;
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
  /** The hub's tools the assistant may call while it answers (none: it may not). */
  tools?: readonly Tool[];
  signal: AbortSignal;
}

export interface SendEvents {
  onText(answerSoFar: string): void;
  /** A warning for the banner; null takes back one an attempt raised that a retry replaced. */
  onWarning(text: string | null): void;
  onRateLimit(info: { remaining: number; total: number }): void;
  /** The id the answer will be stored under, known before it streams. */
  onAnswerId?(id: string): void;
  /** The question went to the outbox: the view shows it as travelling (with a note). */
  onQueued(message: {
    id: string;
    text: string;
    outboxId: string;
    createdAt: string;
    note?: string;
  }): void;
  /** The question is with the durable writer: a later failure loses no text. */
  onQuestionStored?(question: { id: string; text: string }): void;
  /** The answer (whole, or what arrived before Stop or a failure) is with the writer. */
  onAnswerStored?(answer: { id: string; text: string; tools?: AssistantToolCall[] }): void;
  /** The answer's tool calls, each time one changes. */
  onToolCalls?(calls: readonly AssistantToolCall[]): void;
  /** A WARN result: resolves with whether the user lets it go to the model. */
  onAsk?(callId: string, signal: AbortSignal): Promise<boolean>;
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

  const store = (text: string, vouched = false): Promise<Content> =>
    a.isTeamChat
      ? deps.encrypt(text, a.accountId, a.chatId, a.userId ?? undefined, vouched)
      : Promise.resolve({ plaintext: text });
  // The question is the user's (signed as theirs); an answer has no sender,
  // and is signed by the device that wrote it, named as its signer.
  const userContent = await store(a.text);
  const systemPrompt = skill?.system_prompt || (await a.projectPrompt());
  const messages = buildMessages(
    systemPrompt,
    a.history,
    a.prompt ?? a.text,
    model,
    images,
    direct && !!a.tools?.length && !a.summary && !!deps.callTool,
  );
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
      on.onQueued({
        id,
        text: a.text,
        outboxId: row.id,
        createdAt: new Date().toISOString(),
        ...(a.tools?.length ? { note: QUEUED_WITHOUT_TOOLS } : {}),
      });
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
  // The hub's tools, unless this is a summary (or none may be used).
  const offered = a.tools?.length && !a.summary && deps.callTool ? offerTools(a.tools) : null;
  const tools = new ToolRun(deps, a, on, offered?.specs ?? []);
  let answer = '';
  // The most any failed attempt delivered: kept if no attempt completes.
  let longest = '';
  let meta: CompletionMeta | null = null;
  const writeAnswer = async (text: string) => {
    const calls = tools.kept();
    const content = a.summary
      ? { ...(await store(text, true)), kind: 'summary' }
      : await store(text, true);
    await deps.storeTurn({
      id: answerId,
      chat_id: a.chatId,
      sender_id: null,
      content: calls.length
        ? { ...content, tools: await store(JSON.stringify(calls), true) }
        : content,
      role: 'assistant',
      provider: provider.id,
      model: chosenModel ?? null,
      ...(answerReplaces ? { replaces: answerReplaces } : {}),
    });
    on.onAnswerStored?.({ id: answerId, text, ...(calls.length ? { tools: calls } : {}) });
  };
  // Each model request of the answer: the question, then (while the model
  // uses tools) again with the results of its calls. The text of all of
  // them is one answer; a retry starts only the request it retries again.
  let request = messages;
  let withTools = true;
  let before = '';
  try {
    for (;;) {
      let round = '';
      let calls: AssistantToolCall[] = [];
      const names = new Map<string, { offered: string; input: Record<string, unknown> }>();
      const joined = () => (before && round ? `${before}\n\n${round}` : before + round);
      meta = await withRetries(
        () =>
          deps.stream(
            {
              apiKey: token,
              messages: request,
              model,
              maxTokens: MAX_TOKENS,
              anthropicToken: null,
              provider: provider.id,
              accountId: a.accountId,
              ...(offered ? { tools: offered.specs, toolChoice: withTools ? 'auto' : 'none' } : {}),
            },
            (e) => {
              if (e.type === 'delta') {
                round += e.text;
                answer = joined();
                on.onText(answer);
              } else if (e.type === 'tool_use_stop' && offered) {
                names.set(e.id, { offered: e.name, input: e.input });
                const name = offered.hubName(e.name) ?? e.name;
                calls = [...calls, newCall(e.id, name, e.input, answer.length, tools.rounds)];
                tools.show(calls);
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
            round = '';
            calls = [];
            names.clear();
            answer = before;
            on.onText(answer);
            tools.show([]);
            // The failed attempt's error is over once the next one starts.
            on.onWarning(null);
          },
        },
      );
      if (!offered) break;
      const next = await tools.round(calls, meta?.stop_reason === 'tool_use' && !stopped(), names);
      if (next === null || stopped()) break;
      request = [...request, ...tools.told(round, names)];
      withTools = next;
      before = answer;
    }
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
  const used = tools.kept().length > 0;
  if (!meta && !answer && !used) return STOPPED;
  if (stopped() && !answer && !used) return STOPPED;
  await writeAnswer(answer);
  return { path: 'direct', stopped: stopped() };
}

/**
 * The tool calls of one answer: runs each round's calls through the loop
 * (toolLoop.ts) and carries out what it asks (calls at the hub, the user's
 * decisions, waits on checkpoints) until the round is settled.
 */
class ToolRun {
  private state: LoopState = START;
  private shown: readonly AssistantToolCall[] = [];

  constructor(
    private readonly deps: SendDeps,
    private readonly a: SendArgs,
    private readonly on: SendEvents,
    readonly specs: ToolSpec[],
  ) {}

  get rounds() {
    return this.state.rounds;
  }

  /** Shows the settled calls and those of the round still arriving. */
  show(arriving: readonly AssistantToolCall[]) {
    this.shown = [...this.state.calls, ...arriving];
    this.on.onToolCalls?.(this.shown);
  }

  /** The calls as the answer keeps them. */
  kept(): AssistantToolCall[] {
    return this.state.calls.map(keptCall);
  }

  /**
   * Runs the calls a model request ended with. Resolves with whether the
   * next request may use tools, or null when the answer is over.
   */
  round(
    calls: readonly AssistantToolCall[],
    usedTools: boolean,
    inputs: ReadonlyMap<string, { input: Record<string, unknown> }>,
  ): Promise<boolean | null> {
    const signal = this.a.signal;
    // A Stop that came while the calls arrived: they are kept, not run.
    if (signal.aborted) {
      const asked = step(this.state, { type: 'model-stopped', calls, usedTools: true });
      this.state = step(asked.state, { type: 'stop' }).state;
      this.show([]);
      return Promise.resolve(null);
    }
    return new Promise((resolve) => {
      const stop = () => dispatch({ type: 'stop' });
      const dispatch = (event: LoopEvent) => {
        const next = step(this.state, event);
        if (next.state === this.state && !next.actions.length) return;
        this.state = next.state;
        this.show([]);
        for (const act of next.actions) {
          if (act.type === 'finish' || act.type === 'continue') {
            signal.removeEventListener('abort', stop);
            resolve(act.type === 'finish' ? null : act.withTools);
          } else {
            this.carryOut(act, inputs, dispatch);
          }
        }
      };
      signal.addEventListener('abort', stop);
      dispatch({ type: 'model-stopped', calls, usedTools });
    });
  }

  private carryOut(
    act: Exclude<LoopAction, { type: 'finish' | 'continue' }>,
    inputs: ReadonlyMap<string, { input: Record<string, unknown> }>,
    dispatch: (e: LoopEvent) => void,
  ) {
    const { deps, a, on } = this;
    const call = this.state.calls.find((c) => c.id === act.id)!;
    if (act.type === 'call') {
      deps.callTool!(call.name, inputs.get(call.id)?.input ?? {}, {
        chatId: a.chatId,
        ...(act.checkpointId ? { checkpointId: act.checkpointId } : {}),
      }).then(
        (result) => dispatch({ type: 'tool-result', id: call.id, result }),
        (e: unknown) => dispatch({ type: 'tool-failed', id: call.id, message: errorText(e) }),
      );
    } else if (act.type === 'ask') {
      // Without someone to ask, nothing a warning holds goes to the model.
      (on.onAsk?.(call.id, a.signal) ?? Promise.resolve(false)).then(
        (send) => dispatch({ type: 'decided', id: call.id, send }),
        () => dispatch({ type: 'decided', id: call.id, send: false }),
      );
    } else {
      void this.watch(call.id, act.checkpointId, dispatch);
    }
  }

  /** Reads the checkpoint until a person has decided (or it expired, or Stop). */
  private async watch(id: string, checkpointId: string, dispatch: (e: LoopEvent) => void) {
    const { deps, a } = this;
    while (!a.signal.aborted) {
      const state = await (deps.checkpointState?.(checkpointId) ?? Promise.resolve(null)).catch(
        (e: unknown) => {
          log('warn', `[chat] Reading a checkpoint failed: ${errorText(e)}`);
          return null;
        },
      );
      if (state && state.status !== 'pending') {
        dispatch({ type: 'checkpoint', id, status: state.status, reason: state.reason });
        return;
      }
      await deps.sleep(CHECKPOINT_POLL_MS);
    }
  }

  /** The round as the next request tells it: the model's text and calls, then their results. */
  told(
    text: string,
    asked: ReadonlyMap<string, { offered: string; input: Record<string, unknown> }>,
  ): ChatMessage[] {
    const round = this.state.calls.filter((c) => asked.has(c.id));
    return [
      {
        role: 'assistant',
        content: [
          ...(text.trim() ? [{ type: 'text' as const, text: text.trim() }] : []),
          ...round.map((c) => ({
            type: 'tool_use' as const,
            id: c.id,
            name: asked.get(c.id)!.offered,
            input: asked.get(c.id)!.input,
          })),
        ],
      },
      {
        role: 'user',
        content: round.map((c) => ({
          type: 'tool_result' as const,
          tool_use_id: c.id,
          content: c.sent?.text ?? '',
          ...(c.sent?.isError ? { is_error: true } : {}),
        })),
      },
    ];
  }
}
