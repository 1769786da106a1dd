// The assistant's use of tools within one answer, as a state machine. The
// model stops to ask for calls; each call goes to the hub as a manual call
// would; its verdict decides what the model gets back (toolCalls.ts:
// judge): the result, the user's answer to "send this result?", a block
// notice, or the decision of a person at a checkpoint. When every call of
// the round is settled the model is asked again with the results, at most
// MAX_TOOL_ROUNDS times, after which it must answer without tools. Stop
// ends it in any state. Pure: `step` gives the next state and what the
// driver (send.ts) is to do; the driver does it and reports back.

import type { ToolResult } from '../services/hub';
import {
  judge,
  toModel,
  type AssistantToolCall,
  type CheckpointStatus,
} from '../services/toolCalls';

export const MAX_TOOL_ROUNDS = 8;

export interface LoopState {
  /** Model requests so far that ended asking for tools. */
  rounds: number;
  /** Every call of the answer, in the order the model made them. */
  calls: readonly AssistantToolCall[];
  /** Calls of the round in progress that are not settled yet. */
  open: readonly string[];
  ended: boolean;
}

export const START: LoopState = { rounds: 0, calls: [], open: [], ended: false };

export type LoopEvent =
  /** A model request ended; `calls` are the ones it asked for (none: it answered). */
  | { type: 'model-stopped'; calls: readonly AssistantToolCall[]; usedTools: boolean }
  | { type: 'tool-result'; id: string; result: ToolResult }
  | { type: 'tool-failed'; id: string; message: string }
  /** The user's answer to "Send this result to the model?". */
  | { type: 'decided'; id: string; send: boolean }
  | { type: 'checkpoint'; id: string; status: CheckpointStatus; reason?: string | null }
  | { type: 'stop' };

export type LoopAction =
  /** Call the tool at the hub (again, naming the approved checkpoint). */
  | { type: 'call'; id: string; checkpointId?: string }
  | { type: 'ask'; id: string }
  | { type: 'watch'; id: string; checkpointId: string }
  /** Ask the model again with the round's results; without tools past the limit. */
  | { type: 'continue'; withTools: boolean }
  | { type: 'finish' };

export interface Step {
  state: LoopState;
  actions: LoopAction[];
}

const same = (state: LoopState): Step => ({ state, actions: [] });

function patch(
  state: LoopState,
  id: string,
  change: (c: AssistantToolCall) => AssistantToolCall,
): LoopState {
  return { ...state, calls: state.calls.map((c) => (c.id === id ? change(c) : c)) };
}

/** The call is over: once the round has none open, the model is asked again. */
function settle(state: LoopState, id: string, actions: LoopAction[] = []): Step {
  const open = state.open.filter((o) => o !== id);
  const next = { ...state, open };
  if (open.length || state.open.length === open.length) return { state: next, actions };
  return {
    state: next,
    actions: [...actions, { type: 'continue', withTools: state.rounds < MAX_TOOL_ROUNDS }],
  };
}

function done(
  c: AssistantToolCall,
  kind: NonNullable<AssistantToolCall['sent']>['kind'],
  text: string,
  isError: boolean,
): AssistantToolCall {
  return { ...c, phase: 'done', sent: { kind, text, isError } };
}

function onResult(state: LoopState, call: AssistantToolCall, result: ToolResult): Step {
  const seen: AssistantToolCall = {
    ...call,
    ...(result.taintVerdict ? { verdict: result.taintVerdict } : {}),
    ...(result.taintCategory ? { category: result.taintCategory } : {}),
    ...(result.taintMessage ? { message: result.taintMessage } : {}),
  };
  const j = judge(result);
  switch (j.kind) {
    case 'send':
      return settle(
        patch(state, call.id, () =>
          done(
            { ...seen, result: { text: j.text, isError: j.isError } },
            j.isError ? 'error' : 'result',
            j.text,
            j.isError,
          ),
        ),
        call.id,
      );
    case 'ask':
      return {
        state: patch(state, call.id, () => ({
          ...seen,
          phase: 'asking',
          result: { text: j.text, isError: result.isError },
        })),
        actions: [{ type: 'ask', id: call.id }],
      };
    case 'block':
      return settle(
        patch(state, call.id, () =>
          done(seen, 'blocked', toModel.blocked(result.taintCategory), true),
        ),
        call.id,
      );
    case 'checkpoint':
      // Held again after its approval: the model hears it did not run.
      if (call.checkpoint?.status === 'approved')
        return settle(
          patch(state, call.id, () => done(seen, 'error', toModel.stillHeld, true)),
          call.id,
        );
      return {
        state: patch(state, call.id, () => ({
          ...seen,
          phase: 'awaiting',
          checkpoint: { id: j.id, status: 'pending' },
        })),
        actions: [{ type: 'watch', id: call.id, checkpointId: j.id }],
      };
  }
}

export function step(state: LoopState, event: LoopEvent): Step {
  if (state.ended) return same(state);
  if (event.type === 'stop') {
    return {
      state: {
        ...state,
        ended: true,
        open: [],
        calls: state.calls.map((c) =>
          c.phase === 'done' ? c : done(c, 'stopped', toModel.notRun, true),
        ),
      },
      actions: [{ type: 'finish' }],
    };
  }
  if (event.type === 'model-stopped') {
    // An answer, or calls asked for although the model was told to answer
    // without tools (they are not run): the answer is over.
    if (!event.usedTools || !event.calls.length || state.rounds >= MAX_TOOL_ROUNDS)
      return { state: { ...state, ended: true }, actions: [{ type: 'finish' }] };
    return {
      state: {
        ...state,
        rounds: state.rounds + 1,
        calls: [...state.calls, ...event.calls],
        open: event.calls.map((c) => c.id),
      },
      actions: event.calls.map((c) => ({ type: 'call', id: c.id })),
    };
  }
  const call = state.calls.find((c) => c.id === event.id);
  if (!call || !state.open.includes(call.id)) return same(state);
  switch (event.type) {
    case 'tool-result':
      return call.phase === 'running' ? onResult(state, call, event.result) : same(state);
    case 'tool-failed':
      if (call.phase !== 'running') return same(state);
      return settle(
        patch(state, call.id, (c) =>
          done(
            { ...c, result: { text: event.message, isError: true } },
            'error',
            toModel.failed(event.message),
            true,
          ),
        ),
        call.id,
      );
    case 'decided':
      if (call.phase !== 'asking') return same(state);
      return settle(
        patch(state, call.id, (c) =>
          event.send
            ? done(c, 'result', c.result?.text ?? '', c.result?.isError ?? false)
            : done(c, 'declined', toModel.declined, true),
        ),
        call.id,
      );
    case 'checkpoint': {
      if (call.phase !== 'awaiting' || !call.checkpoint || event.status === 'pending')
        return same(state);
      const checkpoint = { ...call.checkpoint, status: event.status, reason: event.reason ?? null };
      if (event.status === 'approved') {
        return {
          state: patch(state, call.id, (c) => ({ ...c, phase: 'running', checkpoint })),
          actions: [{ type: 'call', id: call.id, checkpointId: checkpoint.id }],
        };
      }
      return settle(
        patch(state, call.id, (c) =>
          event.status === 'rejected'
            ? done({ ...c, checkpoint }, 'rejected', toModel.rejected(event.reason), true)
            : done({ ...c, checkpoint }, 'expired', toModel.expired, true),
        ),
        call.id,
      );
    }
  }
}
