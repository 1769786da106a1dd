// The assistant's calls of the tool hub's tools, as an answer records them:
// the names the tools are offered under, what each verdict lets the model
// have, how a call is kept with its answer (masked, and only what the
// verdict allowed), and how an answer with calls is told to the model
// again in later requests. Pure: the chat's loop (chat/toolLoop.ts) and send
// (chat/send.ts) use it, the cards show it.

import type { ChatMessage, ContentPart, ToolSpec } from '../bridge/commands';
import { maskArguments, type ToolResult, type Tool } from './hub';

/** Where a call stands. */
export type CallPhase = 'running' | 'asking' | 'awaiting' | 'done';

export type CheckpointStatus = 'pending' | 'approved' | 'rejected' | 'expired';

/** What the model was told of a call. */
export type SentKind =
  'result' | 'error' | 'declined' | 'blocked' | 'rejected' | 'expired' | 'stopped';

/** One call the assistant made while answering. */
export interface AssistantToolCall {
  /** The model's id of the call. */
  id: string;
  /** The hub's name of the tool. */
  name: string;
  /** The arguments, masked (what the card shows and the chat keeps). */
  args: unknown;
  /** Where in the answer's text the call was made. */
  at: number;
  /** The model request (from 0) that made it. */
  round: number;
  phase: CallPhase;
  verdict?: string;
  category?: string;
  /** The gateway's explanation (a block, a warning). */
  message?: string;
  checkpoint?: { id: string; status: CheckpointStatus; reason?: string | null };
  /** What the tool gave, as far as the verdict lets it be shown and kept. */
  result?: { text: string; isError: boolean };
  /** What went back to the model, once it did. */
  sent?: { kind: SentKind; text: string; isError: boolean };
}

/** A result kept with the answer is cut at this many characters. */
export const KEPT_RESULT_LIMIT = 8_000;

/**
 * The name a tool is offered to the model under: providers take letters,
 * digits, "_" and "-" (64 at most), so "files.search" is "files_search".
 */
export function offeredName(name: string): string {
  return name.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 64) || 'tool';
}

/** The hub's tools in the request's form, and the way back from an offered name. */
export function offerTools(tools: readonly Tool[]): {
  specs: ToolSpec[];
  hubName(offered: string): string | null;
} {
  const byOffered = new Map<string, string>();
  const specs: ToolSpec[] = [];
  for (const tool of tools) {
    let name = offeredName(tool.name);
    // Two hub names that read the same once cleaned get a number.
    for (let n = 2; byOffered.has(name); n++) name = `${offeredName(tool.name).slice(0, 60)}_${n}`;
    byOffered.set(name, tool.name);
    specs.push({ name, description: tool.description, inputSchema: tool.inputSchema });
  }
  return { specs, hubName: (offered) => byOffered.get(offered) ?? null };
}

/** A result's content as text: text items as they are, other items as JSON. */
export function resultText(result: Pick<ToolResult, 'content'>): string {
  return result.content
    .map((item) => (typeof item.text === 'string' ? item.text : JSON.stringify(item)))
    .join('\n');
}

/** What a verdict asks the loop to do with a result. */
export type Judgement =
  | { kind: 'send'; text: string; isError: boolean }
  | { kind: 'ask'; text: string }
  | { kind: 'block' }
  | { kind: 'checkpoint'; id: string };

/**
 * PASS and SANITISE results (the hub sends a sanitised result's cleaned
 * content) go to the model; WARN asks the user first, as does a result
 * without a known verdict; BLOCK never lets the content through; a call
 * held for oversight waits for its checkpoint. A tool's own failure goes
 * back as an error result.
 */
export function judge(result: ToolResult): Judgement {
  if (result.checkpointPending && result.checkpointId)
    return { kind: 'checkpoint', id: result.checkpointId };
  if (result.taintVerdict === 'BLOCK') return { kind: 'block' };
  const text = resultText(result);
  if (result.taintVerdict === 'PASS' || result.taintVerdict === 'SANITISE')
    return { kind: 'send', text, isError: result.isError };
  return { kind: 'ask', text };
}

/** What the model is told when a call gives it nothing. */
export const toModel = {
  declined: 'The user chose not to share this result with you.',
  blocked: (category?: string) =>
    `The compliance policy blocked this call${category ? ` (${category})` : ''}; its result is withheld.`,
  rejected: (reason?: string | null) =>
    `A reviewer rejected this call${reason ? `: ${reason}` : ''}. It did not run.`,
  expired: 'Nobody approved this call in time. It did not run.',
  failed: (message: string) => `The tool call failed: ${message}`,
  stillHeld: 'The call is still waiting for approval.',
  notRun: 'The call did not run: the answer was stopped.',
};

/** A new call, as the model asked for it (its arguments masked for show). */
export function newCall(
  id: string,
  name: string,
  input: Record<string, unknown>,
  at: number,
  round: number,
): AssistantToolCall {
  return { id, name, args: maskArguments(input), at, round, phase: 'running' };
}

/** The call as the answer keeps it: only what the verdict allowed, cut to size. */
export function keptCall(call: AssistantToolCall): AssistantToolCall {
  const { result, ...rest } = call;
  const shown = call.sent?.kind === 'result' || call.sent?.kind === 'error';
  const kept: AssistantToolCall = { ...rest, phase: 'done' };
  if (result && shown && call.verdict !== 'BLOCK') {
    kept.result = {
      text:
        result.text.length > KEPT_RESULT_LIMIT
          ? `${result.text.slice(0, KEPT_RESULT_LIMIT)}\n[cut short]`
          : result.text,
      isError: result.isError,
    };
  }
  if (kept.sent && kept.sent.text.length > KEPT_RESULT_LIMIT)
    kept.sent = {
      ...kept.sent,
      text: `${kept.sent.text.slice(0, KEPT_RESULT_LIMIT)}\n[cut short]`,
    };
  return kept;
}

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

const PHASES = new Set<CallPhase>(['running', 'asking', 'awaiting', 'done']);
const SENT = new Set<SentKind>([
  'result',
  'error',
  'declined',
  'blocked',
  'rejected',
  'expired',
  'stopped',
]);
const STATUSES = new Set<CheckpointStatus>(['pending', 'approved', 'rejected', 'expired']);

/**
 * The calls kept with an answer (the JSON text its content holds); calls
 * that do not read are left out, and anything else reads as none.
 */
export function parseKeptCalls(text: string | null | undefined): AssistantToolCall[] {
  if (!text) return [];
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
  return raw.flatMap((entry): AssistantToolCall[] => {
    const c = record(entry);
    const id = str(c?.id);
    const name = str(c?.name);
    if (!c || !id || !name || typeof c.at !== 'number' || typeof c.round !== 'number') return [];
    const call: AssistantToolCall = {
      id,
      name,
      args: c.args ?? {},
      at: Math.max(0, c.at),
      round: c.round,
      phase: PHASES.has(c.phase as CallPhase) ? (c.phase as CallPhase) : 'done',
    };
    if (str(c.verdict)) call.verdict = str(c.verdict);
    if (str(c.category)) call.category = str(c.category);
    if (str(c.message)) call.message = str(c.message);
    const cp = record(c.checkpoint);
    if (cp && str(cp.id) && STATUSES.has(cp.status as CheckpointStatus))
      call.checkpoint = {
        id: str(cp.id)!,
        status: cp.status as CheckpointStatus,
        reason: str(cp.reason) ?? null,
      };
    const result = record(c.result);
    if (result && typeof result.text === 'string')
      call.result = { text: result.text, isError: result.isError === true };
    const sent = record(c.sent);
    if (sent && SENT.has(sent.kind as SentKind) && typeof sent.text === 'string')
      call.sent = { kind: sent.kind as SentKind, text: sent.text, isError: sent.isError === true };
    return [call];
  });
}

/** The answer's text cut where its calls were made: n calls, n + 1 pieces. */
export function answerPieces(
  text: string,
  calls: readonly Pick<AssistantToolCall, 'at'>[],
): string[] {
  const pieces: string[] = [];
  let from = 0;
  for (const call of calls) {
    const at = Math.min(Math.max(call.at, from), text.length);
    pieces.push(text.slice(from, at));
    from = at;
  }
  pieces.push(text.slice(from));
  return pieces;
}

export const ENDED_AFTER_TOOLS = '(The answer ended here.)';

/** What the model was told of a call, or, for one never answered, that it did not run. */
function sentOf(call: AssistantToolCall): { text: string; isError: boolean } {
  return call.sent ?? { text: toModel.notRun, isError: true };
}

/**
 * An answer with calls as the model is told it again in a later request.
 * With tools offered: the rounds in the provider's structure (the text and
 * calls of each round, then a turn of their results). Without: one text
 * with each call and what it gave written where it was made, since a
 * request without tools cannot carry tool blocks.
 */
export function answerMessages(
  text: string,
  calls: readonly AssistantToolCall[],
  withTools: boolean,
): ChatMessage[] {
  if (!calls.length) return [{ role: 'assistant', content: text }];
  const pieces = answerPieces(text, calls);
  if (!withTools) {
    const parts: string[] = [];
    calls.forEach((call, i) => {
      if (pieces[i]!.trim()) parts.push(pieces[i]!.trim());
      parts.push(`[Tool ${call.name}: ${sentOf(call).text}]`);
    });
    if (pieces.at(-1)!.trim()) parts.push(pieces.at(-1)!.trim());
    return [{ role: 'assistant', content: parts.join('\n\n') }];
  }
  const messages: ChatMessage[] = [];
  let i = 0;
  while (i < calls.length) {
    const round = calls[i]!.round;
    const content: ContentPart[] = [];
    const results: ContentPart[] = [];
    for (; i < calls.length && calls[i]!.round === round; i++) {
      const call = calls[i]!;
      if (pieces[i]!.trim()) content.push({ type: 'text', text: pieces[i]!.trim() });
      const input = record(call.args) ?? {};
      content.push({ type: 'tool_use', id: call.id, name: offeredName(call.name), input });
      const sent = sentOf(call);
      results.push({
        type: 'tool_result',
        tool_use_id: call.id,
        content: sent.text,
        ...(sent.isError ? { is_error: true } : {}),
      });
    }
    messages.push({ role: 'assistant', content }, { role: 'user', content: results });
  }
  // The turn after the results is the model's: an answer that ended with
  // them (stopped, or cut off) says so rather than leave two user turns.
  messages.push({ role: 'assistant', content: pieces.at(-1)!.trim() || ENDED_AFTER_TOOLS });
  return messages;
}
