import { describe, expect, it } from 'vitest';

import type { ToolResult } from '../services/hub';
import { newCall, toModel, type AssistantToolCall } from '../services/toolCalls';
import { MAX_TOOL_ROUNDS, START, step, type LoopAction, type LoopEvent } from './toolLoop';

const result = (verdict: string | undefined, text = 'the data', extra: Partial<ToolResult> = {}) =>
  ({
    content: [{ type: 'text', text }],
    isError: false,
    taintVerdict: verdict,
    checkpointPending: false,
    ...extra,
  }) satisfies ToolResult;

const held = result('WARN', 'This waits for approval.', {
  taintCategory: 'data-egress',
  checkpointId: 'cp-1',
  checkpointPending: true,
});

const asked = (...ids: string[]): LoopEvent => ({
  type: 'model-stopped',
  usedTools: true,
  calls: ids.map((id) => newCall(id, 'files.search', { query: 'q', password: 'x' }, 0, 0)),
});

function run(events: LoopEvent[]) {
  let state = START;
  const actions: LoopAction[] = [];
  for (const e of events) {
    const next = step(state, e);
    state = next.state;
    actions.push(...next.actions);
  }
  return { state, actions, call: (id = 'a') => state.calls.find((c) => c.id === id)! };
}

const sent = (c: AssistantToolCall) => c.sent && [c.sent.kind, c.sent.text, c.sent.isError];

describe('the tool loop', () => {
  const cases: {
    name: string;
    events: LoopEvent[];
    actions: LoopAction['type'][];
    sent: ReturnType<typeof sent>;
  }[] = [
    {
      name: 'PASS: the result goes to the model',
      events: [asked('a'), { type: 'tool-result', id: 'a', result: result('PASS') }],
      actions: ['call', 'continue'],
      sent: ['result', 'the data', false],
    },
    {
      name: 'SANITISE: the cleaned content goes',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: result('SANITISE', '[email removed]') },
      ],
      actions: ['call', 'continue'],
      sent: ['result', '[email removed]', false],
    },
    {
      name: 'a PASS result the tool marked as failed goes as an error',
      events: [
        asked('a'),
        {
          type: 'tool-result',
          id: 'a',
          result: result('PASS', 'No such document.', { isError: true }),
        },
      ],
      actions: ['call', 'continue'],
      sent: ['error', 'No such document.', true],
    },
    {
      name: 'WARN, allowed by the user',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: result('WARN') },
        { type: 'decided', id: 'a', send: true },
      ],
      actions: ['call', 'ask', 'continue'],
      sent: ['result', 'the data', false],
    },
    {
      name: 'WARN, declined: the model hears only that',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: result('WARN') },
        { type: 'decided', id: 'a', send: false },
      ],
      actions: ['call', 'ask', 'continue'],
      sent: ['declined', toModel.declined, true],
    },
    {
      name: 'a result without a known verdict is asked about too',
      events: [asked('a'), { type: 'tool-result', id: 'a', result: result(undefined) }],
      actions: ['call', 'ask'],
      sent: undefined,
    },
    {
      name: 'BLOCK: the category, never the content',
      events: [
        asked('a'),
        {
          type: 'tool-result',
          id: 'a',
          result: result('BLOCK', 'secret', { taintCategory: 'pci' }),
        },
      ],
      actions: ['call', 'continue'],
      sent: ['blocked', toModel.blocked('pci'), true],
    },
    {
      name: 'a checkpoint approved: the call runs again under it',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: held },
        { type: 'checkpoint', id: 'a', status: 'pending' },
        { type: 'checkpoint', id: 'a', status: 'approved' },
        { type: 'tool-result', id: 'a', result: result('PASS', 'Shared.') },
      ],
      actions: ['call', 'watch', 'call', 'continue'],
      sent: ['result', 'Shared.', false],
    },
    {
      name: 'a checkpoint approved that holds the call again',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: held },
        { type: 'checkpoint', id: 'a', status: 'approved' },
        { type: 'tool-result', id: 'a', result: held },
      ],
      actions: ['call', 'watch', 'call', 'continue'],
      sent: ['error', toModel.stillHeld, true],
    },
    {
      name: 'a checkpoint rejected, with the reason',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: held },
        { type: 'checkpoint', id: 'a', status: 'rejected', reason: 'not this partner' },
      ],
      actions: ['call', 'watch', 'continue'],
      sent: ['rejected', toModel.rejected('not this partner'), true],
    },
    {
      name: 'a checkpoint that expired counts as rejected',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: held },
        { type: 'checkpoint', id: 'a', status: 'expired' },
      ],
      actions: ['call', 'watch', 'continue'],
      sent: ['expired', toModel.expired, true],
    },
    {
      name: 'a call that failed at the hub goes back as an error result',
      events: [asked('a'), { type: 'tool-failed', id: 'a', message: 'MCP Hub returned 502' }],
      actions: ['call', 'continue'],
      sent: ['error', toModel.failed('MCP Hub returned 502'), true],
    },
    {
      name: 'Stop while the call runs',
      events: [
        asked('a'),
        { type: 'stop' },
        { type: 'tool-result', id: 'a', result: result('PASS') },
      ],
      actions: ['call', 'finish'],
      sent: ['stopped', toModel.notRun, true],
    },
    {
      name: 'Stop while the user is asked',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: result('WARN') },
        { type: 'stop' },
        { type: 'decided', id: 'a', send: true },
      ],
      actions: ['call', 'ask', 'finish'],
      sent: ['stopped', toModel.notRun, true],
    },
    {
      name: 'Stop while the checkpoint waits',
      events: [asked('a'), { type: 'tool-result', id: 'a', result: held }, { type: 'stop' }],
      actions: ['call', 'watch', 'finish'],
      sent: ['stopped', toModel.notRun, true],
    },
    {
      name: 'Stop after the result went back keeps what was sent',
      events: [
        asked('a'),
        { type: 'tool-result', id: 'a', result: result('PASS') },
        { type: 'stop' },
      ],
      actions: ['call', 'continue', 'finish'],
      sent: ['result', 'the data', false],
    },
    {
      name: 'events out of turn change nothing',
      events: [
        asked('a'),
        { type: 'decided', id: 'a', send: true },
        { type: 'checkpoint', id: 'a', status: 'approved' },
        { type: 'tool-result', id: 'zz', result: result('PASS') },
      ],
      actions: ['call'],
      sent: undefined,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const r = run(c.events);
      expect(r.actions.map((a) => a.type)).toEqual(c.actions);
      expect(sent(r.call())).toEqual(c.sent);
    });
  }

  it('asks the model again only once every call of the round is settled', () => {
    const r = run([
      asked('a', 'b'),
      { type: 'tool-result', id: 'b', result: result('PASS', 'b') },
      { type: 'tool-result', id: 'a', result: result('WARN', 'a') },
    ]);
    expect(r.actions.map((a) => a.type)).toEqual(['call', 'call', 'ask']);
    const next = step(r.state, { type: 'decided', id: 'a', send: true });
    expect(next.actions).toEqual([{ type: 'continue', withTools: true }]);
  });

  it('keeps the gateway’s verdict, category and message with the call, and the masked arguments', () => {
    const r = run([
      asked('a'),
      {
        type: 'tool-result',
        id: 'a',
        result: result('BLOCK', 'x', { taintCategory: 'pci', taintMessage: 'A card number' }),
      },
    ]);
    expect(r.call()).toMatchObject({
      verdict: 'BLOCK',
      category: 'pci',
      message: 'A card number',
      args: { query: 'q', password: '••••••' },
      phase: 'done',
    });
  });

  it(`lets ${MAX_TOOL_ROUNDS} rounds use tools, then asks for an answer without`, () => {
    let state = START;
    const continues: LoopAction[] = [];
    for (let round = 0; round < MAX_TOOL_ROUNDS; round++) {
      const id = `c${round}`;
      state = step(state, {
        type: 'model-stopped',
        usedTools: true,
        calls: [newCall(id, 't', {}, 0, round)],
      }).state;
      const next = step(state, { type: 'tool-result', id, result: result('PASS') });
      state = next.state;
      continues.push(...next.actions);
    }
    expect(continues.map((a) => a.type === 'continue' && a.withTools)).toEqual([
      ...Array<boolean>(MAX_TOOL_ROUNDS - 1).fill(true),
      false,
    ]);
    // Calls the model asks for anyway are not run: the answer ends.
    const last = step(state, {
      type: 'model-stopped',
      usedTools: true,
      calls: [newCall('extra', 't', {}, 0, MAX_TOOL_ROUNDS)],
    });
    expect(last.actions).toEqual([{ type: 'finish' }]);
    expect(last.state.calls.some((c) => c.id === 'extra')).toBe(false);
  });

  it('an answer without calls finishes the loop', () => {
    expect(step(START, { type: 'model-stopped', usedTools: false, calls: [] }).actions).toEqual([
      { type: 'finish' },
    ]);
  });
});
