// The assistant using the hub's tools while it answers, through sendMessage
// with a scripted model and hub.

import { describe, expect, it } from 'vitest';

import type { ChatMessage, StreamEvent } from '../bridge/commands';
import type { Tool, ToolResult } from '../services/hub';
import { parseKeptCalls, toModel, type AssistantToolCall } from '../services/toolCalls';
import { MAX_TOOL_ROUNDS } from './toolLoop';
import { QUEUED_WITHOUT_TOOLS, sendMessage, type SendArgs, type SendDeps } from './send';

type Request = Parameters<SendDeps['stream']>[0];
type Script = (onEvent: (e: StreamEvent) => void, signal: AbortSignal) => Promise<unknown>;

const TOOLS: Tool[] = [
  {
    name: 'files.search',
    description: 'Search shared documents',
    inputSchema: { type: 'object', required: ['query'] },
    namespace: 'files',
    requiredRole: null,
  },
];

const pass = (text: string, verdict = 'PASS', extra: Partial<ToolResult> = {}): ToolResult => ({
  content: [{ type: 'text', text }],
  isError: false,
  taintVerdict: verdict,
  checkpointPending: false,
  ...extra,
});

/** A model request that says `text` and then calls files.search with `input`. */
const callsTool =
  (text: string, input: Record<string, unknown> = { query: 'launch' }, id = 'tu_1'): Script =>
  async (onEvent) => {
    if (text) onEvent({ type: 'delta', text });
    onEvent({ type: 'tool_use_start', index: 1, id, name: 'files_search' });
    onEvent({ type: 'tool_use_stop', index: 1, id, name: 'files_search', input });
    return {
      request_id: null,
      rate_limit_remaining: null,
      rate_limit_total: null,
      stop_reason: 'tool_use',
    };
  };

const answers =
  (text: string): Script =>
  async (onEvent) => {
    onEvent({ type: 'delta', text });
    return {
      request_id: null,
      rate_limit_remaining: null,
      rate_limit_total: null,
      stop_reason: 'end_turn',
    };
  };

function setup(
  scripts: Script[],
  hub: (name: string, args: unknown, meta: unknown) => Promise<ToolResult>,
  over: Partial<SendDeps> = {},
) {
  const requests: Request[] = [];
  const inserted: Record<string, unknown>[] = [];
  const hubCalls: { name: string; args: unknown; meta: unknown }[] = [];
  const shown: (readonly AssistantToolCall[])[] = [];
  const asked: string[] = [];
  const queued: unknown[] = [];
  let ids = 0;
  const deps: SendDeps = {
    providerEnabled: async () => true,
    aiChannelState: async () => 'online',
    encryptionMode: async () => 'rls_only',
    encrypt: async (text) => ({ iv: 'iv', ciphertext: `sealed:${text}` }),
    storeTurn: async (row) => void inserted.push(row),
    getAccessToken: async () => 'token',
    stream: (request, onEvent, signal) => {
      requests.push(structuredClone(request));
      const script = scripts.shift() ?? answers('(no more)');
      return script(onEvent, signal) as never;
    },
    enqueue: async () => ({ id: 'row-1' }),
    sleep: async () => undefined,
    newId: () => `id-${++ids}`,
    callTool: async (name, args, meta) => {
      hubCalls.push({ name, args, meta });
      return hub(name, args, meta);
    },
    checkpointState: async () => ({ status: 'approved', reason: null }),
    ...over,
  };
  const args = (a: Partial<SendArgs> = {}): SendArgs => ({
    chatId: 'chat',
    accountId: 'acc',
    userId: 'me',
    text: 'Find the launch plan',
    isTeamChat: false,
    skill: null,
    selectedProviderId: 'anthropic',
    selectedModelId: null,
    projectPrompt: async () => null,
    history: [],
    tools: TOOLS,
    signal: new AbortController().signal,
    ...a,
  });
  const run = (
    a: Partial<SendArgs> = {},
    decide: (id: string) => Promise<boolean> = async () => true,
  ) =>
    sendMessage(deps, args(a), {
      onText: () => undefined,
      onWarning: () => undefined,
      onRateLimit: () => undefined,
      onQueued: (m) => queued.push(m),
      onToolCalls: (calls) => shown.push(calls),
      onAsk: (id) => {
        asked.push(id);
        return decide(id);
      },
    });
  const answer = () => inserted.find((r) => r.role === 'assistant')!;
  const keptCalls = () =>
    parseKeptCalls((answer().content as { tools?: { plaintext: string } }).tools?.plaintext);
  return { deps, run, requests, inserted, hubCalls, shown, asked, queued, answer, keptCalls };
}

const lastTwo = (r: Request) => r.messages.slice(-2) as ChatMessage[];

describe('the assistant using tools', () => {
  it('offers the tools, runs the call, and answers from its result', async () => {
    const s = setup([callsTool('Let me look.'), answers('It is launch/plan.md.')], async () =>
      pass('- launch/plan.md'),
    );
    await s.run();
    expect(s.requests[0]).toMatchObject({
      tools: [{ name: 'files_search', description: 'Search shared documents' }],
      toolChoice: 'auto',
    });
    expect(s.hubCalls).toEqual([
      { name: 'files.search', args: { query: 'launch' }, meta: { chatId: 'chat' } },
    ]);
    expect(lastTwo(s.requests[1]!)).toEqual([
      {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Let me look.' },
          { type: 'tool_use', id: 'tu_1', name: 'files_search', input: { query: 'launch' } },
        ],
      },
      {
        role: 'user',
        content: [{ type: 'tool_result', tool_use_id: 'tu_1', content: '- launch/plan.md' }],
      },
    ]);
    expect(s.answer().content).toMatchObject({
      plaintext: 'Let me look.\n\nIt is launch/plan.md.',
    });
    expect(s.keptCalls()).toEqual([
      expect.objectContaining({
        id: 'tu_1',
        name: 'files.search',
        at: 'Let me look.'.length,
        verdict: 'PASS',
        result: { text: '- launch/plan.md', isError: false },
        sent: { kind: 'result', text: '- launch/plan.md', isError: false },
      }),
    ]);
    // The card appeared as the call arrived, running, before its verdict.
    expect(s.shown[0]?.[0]?.phase).toBe('running');
  });

  it('the model gets the raw arguments back; the chat keeps them masked', async () => {
    const s = setup([callsTool('', { query: 'q', password: 'hunter2' }), answers('ok')], async () =>
      pass('r'),
    );
    await s.run();
    expect(JSON.stringify(s.requests[1]!.messages)).toContain('hunter2');
    expect(JSON.stringify(s.answer())).not.toContain('hunter2');
    expect(s.keptCalls()[0]?.args).toEqual({ query: 'q', password: '••••••' });
  });

  it('BLOCK: nothing of the content reaches the model or the chat', async () => {
    const s = setup([callsTool('Searching.'), answers('It was blocked.')], async () =>
      pass('4111 1111 1111 1111', 'BLOCK', { taintCategory: 'pci', taintMessage: 'A card number' }),
    );
    await s.run();
    const told = JSON.stringify(s.requests[1]!.messages);
    expect(told).toContain(toModel.blocked('pci'));
    expect(told).not.toContain('4111');
    expect(JSON.stringify(s.answer())).not.toContain('4111');
    expect(s.keptCalls()[0]).toMatchObject({
      verdict: 'BLOCK',
      category: 'pci',
      message: 'A card number',
    });
  });

  it('WARN: the user is asked, and a declined result never reaches the model', async () => {
    const s = setup([callsTool('Looking up.'), answers('I could not see it.')], async () =>
      pass('Globex: renewal due', 'WARN', { taintMessage: 'Names a person' }),
    );
    await s.run({}, async () => false);
    expect(s.asked).toEqual(['tu_1']);
    const told = JSON.stringify(s.requests[1]!.messages);
    expect(told).toContain(toModel.declined);
    expect(told).not.toContain('Globex');
    expect(JSON.stringify(s.answer())).not.toContain('Globex');
  });

  it('WARN: an allowed result goes to the model', async () => {
    const s = setup([callsTool('Looking up.'), answers('Renewal is due.')], async () =>
      pass('Globex: renewal due', 'WARN'),
    );
    await s.run({}, async () => true);
    expect(JSON.stringify(s.requests[1]!.messages)).toContain('Globex: renewal due');
  });

  it('a checkpoint: the answer waits for the decision, then the call runs under it', async () => {
    const states = ['pending', 'pending', 'approved'] as const;
    let reads = 0;
    const s = setup(
      [callsTool('Sharing.'), answers('Shared.')],
      async (_, __, meta) =>
        (meta as { checkpointId?: string }).checkpointId
          ? pass('Shared launch/plan.md.')
          : pass('Waits for approval', 'WARN', { checkpointId: 'cp-1', checkpointPending: true }),
      { checkpointState: async () => ({ status: states[Math.min(reads++, 2)]!, reason: null }) },
    );
    await s.run();
    expect(reads).toBe(3);
    expect(s.hubCalls.map((c) => c.meta)).toEqual([
      { chatId: 'chat' },
      { chatId: 'chat', checkpointId: 'cp-1' },
    ]);
    expect(s.shown.some((calls) => calls[0]?.phase === 'awaiting')).toBe(true);
    expect(JSON.stringify(s.requests[1]!.messages)).toContain('Shared launch/plan.md.');
    expect(s.keptCalls()[0]?.checkpoint).toEqual({ id: 'cp-1', status: 'approved', reason: null });
  });

  it('a rejected checkpoint is told to the model with the reason', async () => {
    const s = setup(
      [callsTool('Sharing.'), answers('It was rejected.')],
      async () => pass('Waits', 'WARN', { checkpointId: 'cp-1', checkpointPending: true }),
      { checkpointState: async () => ({ status: 'rejected', reason: 'Not this partner' }) },
    );
    await s.run();
    expect(s.hubCalls).toHaveLength(1);
    expect(JSON.stringify(s.requests[1]!.messages)).toContain(toModel.rejected('Not this partner'));
  });

  it('a call that fails at the hub goes back to the model as an error result', async () => {
    const s = setup([callsTool('Searching.'), answers('The hub failed.')], async () => {
      throw new Error('MCP Hub returned 502');
    });
    await s.run();
    expect(lastTwo(s.requests[1]!)[1]).toEqual({
      role: 'user',
      content: [
        {
          type: 'tool_result',
          tool_use_id: 'tu_1',
          content: toModel.failed('MCP Hub returned 502'),
          is_error: true,
        },
      ],
    });
  });

  it(`stops offering tools after ${MAX_TOOL_ROUNDS} rounds`, async () => {
    const scripts = Array.from({ length: MAX_TOOL_ROUNDS + 1 }, (_, i) =>
      callsTool(`Round ${i}.`, {}, `tu_${i}`),
    );
    const s = setup(scripts, async () => pass('r'));
    await s.run();
    expect(s.requests).toHaveLength(MAX_TOOL_ROUNDS + 1);
    expect(s.requests.map((r) => r.toolChoice)).toEqual([
      ...Array<string>(MAX_TOOL_ROUNDS).fill('auto'),
      'none',
    ]);
    expect(s.hubCalls).toHaveLength(MAX_TOOL_ROUNDS);
  });

  it('Stop while a call runs ends the answer; the call is kept as not run', async () => {
    const controller = new AbortController();
    const s = setup([callsTool('Searching.'), answers('never')], () => {
      controller.abort();
      return new Promise(() => undefined);
    });
    const outcome = await s.run({ signal: controller.signal });
    expect(outcome.stopped).toBe(true);
    expect(s.requests).toHaveLength(1);
    expect(s.keptCalls()[0]).toMatchObject({ sent: { kind: 'stopped' } });
  });

  it('an answer that fails after a tool round keeps its text and calls', async () => {
    const s = setup(
      [
        callsTool('Searching.'),
        async () => {
          throw Object.assign(new Error('bad request'), { kind: 'api', status: 400 });
        },
      ],
      async () => pass('r'),
    );
    await expect(s.run()).rejects.toThrow('bad request');
    expect(s.answer().content).toMatchObject({ plaintext: 'Searching.' });
    expect(s.keptCalls()).toHaveLength(1);
  });

  it('earlier answers with calls are told to the model in the provider form', async () => {
    const earlier: AssistantToolCall = {
      id: 'old',
      name: 'files.search',
      args: { query: 'x' },
      at: 5,
      round: 0,
      phase: 'done',
      sent: { kind: 'result', text: 'found', isError: false },
    };
    const s = setup([answers('ok')], async () => pass('r'));
    await s.run({
      history: [
        { role: 'user', text: 'before' },
        { role: 'assistant', text: 'Look.Found it.', tools: [earlier] },
      ],
    });
    expect(s.requests[0]!.messages.slice(0, 4)).toEqual([
      { role: 'user', content: 'before' },
      {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Look.' },
          { type: 'tool_use', id: 'old', name: 'files_search', input: { query: 'x' } },
        ],
      },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'old', content: 'found' }] },
      { role: 'assistant', content: 'Found it.' },
    ]);
  });

  it('offers nothing to a summary, nor without tools, and says so for a queued question', async () => {
    const s = setup([answers('sum'), answers('plain')], async () => pass('r'));
    await s.run({ summary: true, prompt: 'Summarise' });
    await s.run({ tools: [] });
    expect(s.requests.map((r) => r.tools)).toEqual([undefined, undefined]);

    const enqueued: unknown[] = [];
    const offline = setup([], async () => pass('r'), {
      aiChannelState: async () => 'offline',
      enqueue: async (a) => {
        enqueued.push(a);
        return { id: 'row-1' };
      },
    });
    await offline.run();
    expect(offline.queued).toEqual([expect.objectContaining({ note: QUEUED_WITHOUT_TOOLS })]);
    expect(JSON.stringify(enqueued)).not.toContain('"tools"');
  });
});
