import { describe, expect, it } from 'vitest';

import type { Tool, ToolResult } from './hub';
import {
  answerMessages,
  answerPieces,
  ENDED_AFTER_TOOLS,
  judge,
  KEPT_RESULT_LIMIT,
  keptCall,
  offerTools,
  parseKeptCalls,
  toModel,
  type AssistantToolCall,
} from './toolCalls';

const tool = (name: string): Tool => ({
  name,
  description: `${name} tool`,
  inputSchema: { type: 'object' },
  namespace: 'x',
  requiredRole: null,
});

const call = (over: Partial<AssistantToolCall>): AssistantToolCall => ({
  id: 'tu_1',
  name: 'files.search',
  args: { query: 'launch' },
  at: 0,
  round: 0,
  phase: 'done',
  ...over,
});

describe('offered tool names', () => {
  it('are what providers accept, unique, and lead back to the hub name', () => {
    const offered = offerTools([tool('files.search'), tool('files_search'), tool('crm/lookup')]);
    expect(offered.specs.map((s) => s.name)).toEqual([
      'files_search',
      'files_search_2',
      'crm_lookup',
    ]);
    expect(offered.hubName('files_search_2')).toBe('files_search');
    expect(offered.hubName('files_search')).toBe('files.search');
    expect(offered.hubName('unknown')).toBeNull();
    expect(offered.specs[0]).toEqual({
      name: 'files_search',
      description: 'files.search tool',
      inputSchema: { type: 'object' },
    });
  });
});

describe('what a verdict lets through', () => {
  const r = (over: Partial<ToolResult>): ToolResult => ({
    content: [
      { type: 'text', text: 'a' },
      { type: 'json', value: 1 },
    ],
    isError: false,
    checkpointPending: false,
    ...over,
  });
  const cases: [string, Partial<ToolResult>, ReturnType<typeof judge>][] = [
    [
      'PASS',
      { taintVerdict: 'PASS' },
      { kind: 'send', text: 'a\n{"type":"json","value":1}', isError: false },
    ],
    [
      'SANITISE',
      { taintVerdict: 'SANITISE' },
      { kind: 'send', text: 'a\n{"type":"json","value":1}', isError: false },
    ],
    [
      'a failed PASS',
      { taintVerdict: 'PASS', isError: true },
      { kind: 'send', text: 'a\n{"type":"json","value":1}', isError: true },
    ],
    ['WARN', { taintVerdict: 'WARN' }, { kind: 'ask', text: 'a\n{"type":"json","value":1}' }],
    ['no verdict', {}, { kind: 'ask', text: 'a\n{"type":"json","value":1}' }],
    ['BLOCK', { taintVerdict: 'BLOCK' }, { kind: 'block' }],
    [
      'held',
      { taintVerdict: 'WARN', checkpointPending: true, checkpointId: 'cp' },
      { kind: 'checkpoint', id: 'cp' },
    ],
  ];
  for (const [name, over, expected] of cases)
    it(name, () => expect(judge(r(over))).toEqual(expected));
});

describe('a call as the answer keeps it', () => {
  it('keeps a result that went to the model, cut to size', () => {
    const long = 'x'.repeat(KEPT_RESULT_LIMIT + 10);
    const kept = keptCall(
      call({
        result: { text: long, isError: false },
        sent: { kind: 'result', text: long, isError: false },
      }),
    );
    expect(kept.result?.text).toHaveLength(KEPT_RESULT_LIMIT + '\n[cut short]'.length);
    expect(kept.sent?.text.endsWith('[cut short]')).toBe(true);
  });
  it('keeps nothing of a result the verdict or the user withheld', () => {
    for (const kind of ['blocked', 'declined', 'stopped'] as const) {
      const kept = keptCall(
        call({
          verdict: kind === 'blocked' ? 'BLOCK' : 'WARN',
          result: { text: 'secret', isError: false },
          sent: { kind, text: 'no', isError: true },
        }),
      );
      expect(kept.result, kind).toBeUndefined();
      expect(JSON.stringify(kept), kind).not.toContain('secret');
    }
  });
});

describe('kept calls read back', () => {
  it('read what was written and skip what does not read', () => {
    const written = [
      call({
        checkpoint: { id: 'cp', status: 'approved', reason: null },
        sent: { kind: 'result', text: 'ok', isError: false },
      }),
      { id: 'no-name' },
      call({
        id: 'tu_2',
        phase: 'weird' as never,
        sent: { kind: 'odd' as never, text: 'x', isError: false },
      }),
    ];
    const read = parseKeptCalls(JSON.stringify(written));
    expect(read).toHaveLength(2);
    expect(read[0]).toEqual(written[0]);
    expect(read[1]).toMatchObject({ id: 'tu_2', phase: 'done' });
    expect(read[1]!.sent).toBeUndefined();
    for (const junk of [null, '', 'not json', '{"a":1}', '5'])
      expect(parseKeptCalls(junk)).toEqual([]);
  });
});

describe('an answer with calls, told to the model again', () => {
  const text = 'Let me look.Here is what it gave.';
  const calls = [
    call({
      id: 'a',
      at: 12,
      round: 0,
      sent: { kind: 'result', text: '- plan.md', isError: false },
    }),
    call({
      id: 'b',
      at: 12,
      round: 0,
      name: 'crm.lookup_customer',
      args: { name: 'G' },
      sent: { kind: 'declined', text: toModel.declined, isError: true },
    }),
  ];

  it('cuts the text where the calls were made', () => {
    expect(answerPieces(text, calls)).toEqual(['Let me look.', '', 'Here is what it gave.']);
    expect(answerPieces('ab', [{ at: 5 }])).toEqual(['ab', '']);
  });

  it('as tool blocks when tools are offered', () => {
    expect(answerMessages(text, calls, true)).toEqual([
      {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Let me look.' },
          { type: 'tool_use', id: 'a', name: 'files_search', input: { query: 'launch' } },
          { type: 'tool_use', id: 'b', name: 'crm_lookup_customer', input: { name: 'G' } },
        ],
      },
      {
        role: 'user',
        content: [
          { type: 'tool_result', tool_use_id: 'a', content: '- plan.md' },
          { type: 'tool_result', tool_use_id: 'b', content: toModel.declined, is_error: true },
        ],
      },
      { role: 'assistant', content: 'Here is what it gave.' },
    ]);
  });

  it('as one text when no tools are offered', () => {
    expect(answerMessages(text, calls, false)).toEqual([
      {
        role: 'assistant',
        content: `Let me look.\n\n[Tool files.search: - plan.md]\n\n[Tool crm.lookup_customer: ${toModel.declined}]\n\nHere is what it gave.`,
      },
    ]);
  });

  it('an answer that ended with results still ends with the model’s turn', () => {
    const m = answerMessages('Looking.', [call({ at: 8 })], true);
    expect(m.at(-1)).toEqual({ role: 'assistant', content: ENDED_AFTER_TOOLS });
    expect(m[1]).toEqual({
      role: 'user',
      content: [
        { type: 'tool_result', tool_use_id: 'tu_1', content: toModel.notRun, is_error: true },
      ],
    });
  });

  it('an answer without calls is its text', () => {
    expect(answerMessages('Hi', [], true)).toEqual([{ role: 'assistant', content: 'Hi' }]);
  });
});
