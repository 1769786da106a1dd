import { describe, expect, it } from 'vitest';

import type { StreamEvent } from '../bridge/commands';
import { BridgeError } from '../bridge/errors';
import {
  BLOCKED_TEXT,
  OFFLINE_ENCRYPTED_TEXT,
  OFFLINE_IMAGES_TEXT,
  OFFLINE_SUMMARY_TEXT,
  noImagesText,
  sendErrorText,
  sendMessage,
  type SendArgs,
  type SendDeps,
} from './send';

type Script = (onEvent: (e: StreamEvent) => void, signal: AbortSignal) => Promise<unknown>;

/** Fake deps: the stream plays `scripts` in turn; writes are recorded. */
function setup(over: Partial<SendDeps> = {}, scripts: Script[] = []) {
  const inserted: Record<string, unknown>[] = [];
  const enqueued: unknown[] = [];
  const requests: unknown[] = [];
  const waits: number[] = [];
  let ids = 0;
  const deps: SendDeps = {
    providerEnabled: async () => true,
    aiChannelState: async () => 'online',
    encryptionMode: async () => 'rls_only',
    encrypt: async (text) => ({ iv: 'iv', ciphertext: `sealed:${text}` }),
    storeTurn: async (row) => void inserted.push(row),
    getAccessToken: async () => 'token',
    stream: (request, onEvent, signal) => {
      requests.push(request);
      const script = scripts.shift() ?? (async () => ({}));
      return script(onEvent, signal) as never;
    },
    enqueue: async (args) => {
      enqueued.push(args);
      return { id: 'row-1' };
    },
    sleep: async (ms) => void waits.push(ms),
    newId: () => `id-${++ids}`,
    ...over,
  };
  const events = {
    texts: [] as string[],
    warnings: [] as (string | null)[],
    queued: [] as unknown[],
    questionStored: 0,
  };
  const args = (a: Partial<SendArgs> = {}): SendArgs => ({
    chatId: 'chat',
    accountId: 'acc',
    userId: 'me',
    text: 'Hello?',
    isTeamChat: false,
    skill: null,
    selectedProviderId: 'anthropic',
    selectedModelId: null,
    projectPrompt: async () => null,
    history: [],
    signal: new AbortController().signal,
    ...a,
  });
  const send = (a: Partial<SendArgs> = {}) =>
    sendMessage(deps, args(a), {
      onText: (t) => events.texts.push(t),
      onWarning: (w) => events.warnings.push(w),
      onRateLimit: () => undefined,
      onQueued: (m) => events.queued.push(m),
      onQuestionStored: () => events.questionStored++,
    });
  return { deps, send, inserted, enqueued, requests, waits, events };
}

const say =
  (...parts: string[]): Script =>
  async (onEvent) => {
    for (const text of parts) onEvent({ type: 'delta', text });
    return { request_id: 'r', rate_limit_remaining: '9', rate_limit_total: '10' };
  };

describe('sendMessage', () => {
  it('refuses without a provider and writes nothing', async () => {
    const s = setup();
    await expect(s.send({ selectedProviderId: null })).rejects.toThrow(
      'Provider none not configured',
    );
    expect(s.inserted).toEqual([]);
  });

  it.each([
    ['online', 'direct'],
    ['degraded', 'direct'],
    ['connecting', 'outbox'],
    ['offline', 'outbox'],
  ])('with the AI channel %s takes the %s path', async (state, path) => {
    const s = setup({ aiChannelState: async () => state });
    expect((await s.send()).path).toBe(path);
  });

  it('takes the direct path when the channel state cannot be read', async () => {
    const s = setup({ aiChannelState: () => Promise.reject(new Error('x')) });
    expect((await s.send()).path).toBe('direct');
  });

  it('streams, then writes the question and the answer', async () => {
    const s = setup({}, [say('Hi ', 'there')]);
    await s.send({ selectedModelId: 'claude-opus-4-5-20250929' });
    expect(s.requests[0]).toMatchObject({
      apiKey: 'token',
      model: 'claude-opus-4-5-20250929',
      maxTokens: 4096,
      provider: 'anthropic',
      accountId: 'acc',
      messages: [{ role: 'user', content: 'Hello?' }],
    });
    expect(s.inserted.map((r) => [r.role, r.content, r.sender_id])).toEqual([
      ['user', { plaintext: 'Hello?' }, 'me'],
      ['assistant', { plaintext: 'Hi there' }, null],
    ]);
    expect(s.events.texts).toEqual(['Hi ', 'Hi there']);
  });

  it('in a team chat signs the question as the asker’s and the answer as this device’s writing', async () => {
    const sealed: unknown[][] = [];
    const s = setup(
      {
        encrypt: async (...args) => {
          sealed.push(args);
          return { iv: 'iv', ciphertext: `sealed:${args[0]}` };
        },
      },
      [say('Fine.')],
    );
    await s.send({ isTeamChat: true });
    expect(sealed).toEqual([
      ['Hello?', 'acc', 'chat', 'me', false],
      ['Fine.', 'acc', 'chat', 'me', true],
    ]);
  });

  it('uses the provider default model when none is chosen, and stores the model as chosen', async () => {
    const s = setup({}, [say('ok')]);
    await s.send({ selectedProviderId: 'openai' });
    expect(s.requests[0]).toMatchObject({ model: 'gpt-4o', provider: 'openai' });
    expect(s.inserted[1]).toMatchObject({ provider: 'openai', model: null });
  });

  it('retries a network failure after a second and keeps only the new answer', async () => {
    const failing: Script = async (onEvent) => {
      onEvent({ type: 'delta', text: 'lost ' });
      throw { kind: 'network', message: 'reset' };
    };
    const s = setup({}, [failing, say('kept')]);
    await s.send();
    expect(s.waits).toEqual([1000]);
    expect(s.inserted[1]!.content).toEqual({ plaintext: 'kept' });
  });

  it('keeps the most that arrived when every attempt breaks off, and still fails', async () => {
    const cut =
      (...parts: string[]): Script =>
      async (onEvent) => {
        for (const text of parts) onEvent({ type: 'delta', text });
        throw { kind: 'network', message: 'connection reset' };
      };
    const cases: [string, Script[], string | null][] = [
      ['the last attempt got furthest', [cut('a'), cut(), cut('a'), cut('a', 'b')], 'ab'],
      ['an earlier attempt got furthest', [cut('one ', 'two'), cut(), cut('o'), cut()], 'one two'],
      ['nothing arrived', [cut(), cut(), cut(), cut()], null],
    ];
    for (const [name, scripts, kept] of cases) {
      const s = setup({}, scripts);
      await expect(s.send(), name).rejects.toMatchObject({ message: 'connection reset' });
      expect(s.requests, name).toHaveLength(4);
      expect(
        s.inserted.filter((r) => r.role === 'assistant').map((r) => r.content),
        name,
      ).toEqual(kept === null ? [] : [{ plaintext: kept }]);
    }
  });

  it('takes back the error a failed attempt raised once a retry succeeds', async () => {
    const overloaded: Script = async (onEvent) => {
      onEvent({ type: 'error', code: 'overloaded_error', message: 'Overloaded', request_id: null });
      throw { kind: 'network', message: 'reset' };
    };
    const s = setup({}, [overloaded, say('fine')]);
    await s.send();
    expect(s.events.warnings.at(-1)).toBeNull();
    expect(s.events.warnings.filter((w) => w !== null)).toHaveLength(1);
  });

  it('does not retry a rate limit', async () => {
    const limited: Script = async () => {
      throw { kind: 'api', status: 429, code: 'RATE_LIMIT_EXCEEDED', message: 'slow down' };
    };
    const s = setup({}, [limited, say('never')]);
    await expect(s.send()).rejects.toMatchObject({ code: 'RATE_LIMIT_EXCEEDED' });
    expect(s.requests).toHaveLength(1);
    expect(s.inserted.map((r) => r.role)).toEqual(['user']);
  });

  it('writes what arrived when the stream reports an error but completes', async () => {
    const blocked: Script = async (onEvent) => {
      onEvent({ type: 'delta', text: 'part' });
      onEvent({ type: 'error', code: 'CONTENT_BLOCKED', message: '', request_id: null });
      onEvent({ type: 'error', code: '', message: '', request_id: null });
      return {};
    };
    const s = setup({}, [blocked]);
    await s.send();
    expect(s.events.warnings).toEqual([BLOCKED_TEXT, 'UNKNOWN: Unknown error']);
    expect(s.inserted[1]!.content).toEqual({ plaintext: 'part' });
  });

  it('keeps the partial answer when stopped', async () => {
    const stop = new AbortController();
    const slow: Script = async (onEvent, signal) => {
      onEvent({ type: 'delta', text: 'half' });
      stop.abort();
      expect(signal.aborted).toBe(true);
      return {};
    };
    const s = setup({}, [slow]);
    expect(await s.send({ signal: stop.signal })).toEqual({ path: 'direct', stopped: true });
    expect(s.inserted[1]!.content).toEqual({ plaintext: 'half' });
  });

  it('checks the skill provider against the tenant', async () => {
    const skill = { provider: 'mistral', model: null, system_prompt: 'Be brief' };
    await expect(setup({ providerEnabled: async () => false }).send({ skill })).rejects.toThrow(
      `Provider "mistral" is not enabled in your tenant's gateway configuration`,
    );
    await expect(
      setup({ providerEnabled: () => Promise.reject(new Error('db')) }).send({ skill }),
    ).rejects.toThrow('Unable to verify provider "mistral" availability.');
    const s = setup({}, [say('ok')]);
    await s.send({ skill, selectedProviderId: null });
    expect(s.requests[0]).toMatchObject({
      provider: 'mistral',
      model: 'mistral-large-latest',
      messages: [
        { role: 'system', content: 'Be brief' },
        { role: 'user', content: 'Hello?' },
      ],
    });
  });

  it('queues the request with the question for the write-back when offline', async () => {
    const s = setup({ aiChannelState: async () => 'offline' });
    await s.send({ isTeamChat: true, history: [{ role: 'user', text: 'before' }] });
    expect(s.enqueued).toEqual([
      {
        channel: 'ai',
        conversation_id: 'chat',
        account_id: 'acc',
        payload: {
          model: 'claude-sonnet-4-5-20250929',
          max_tokens: 4096,
          stream: false,
          messages: [
            { role: 'user', content: 'before' },
            { role: 'user', content: 'Hello?' },
          ],
        },
        metadata: {
          chat_id: 'chat',
          account_id: 'acc',
          provider: 'anthropic',
          model: 'claude-sonnet-4-5-20250929',
          sender_id: 'me',
          is_team_chat: true,
          user_message_id: 'id-1',
          user_content: { iv: 'iv', ciphertext: 'sealed:Hello?' },
        },
      },
    ]);
    expect(s.events.queued).toMatchObject([{ id: 'id-1', text: 'Hello?', outboxId: 'row-1' }]);
    expect(s.inserted).toEqual([]);
  });

  it('refuses to queue in an encrypted team chat', async () => {
    const s = setup({
      aiChannelState: async () => 'offline',
      encryptionMode: async () => 'full_e2ee',
    });
    await expect(s.send({ isTeamChat: true })).rejects.toThrow(OFFLINE_ENCRYPTED_TEXT);
    expect(s.enqueued).toEqual([]);
    // A private chat in the same account may queue.
    await s.send({ isTeamChat: false });
    expect(s.enqueued).toHaveLength(1);
  });

  it('does not write the question again when re-running one', async () => {
    const s = setup({}, [say('again')]);
    await s.send({ reuseUserTurn: true });
    expect(s.inserted.map((r) => r.role)).toEqual(['assistant']);
  });

  // A new version names the turn it replaces on the row that replaces it,
  // on either path; the backend keeps the old one.
  it.each([
    ['an edited question, streamed', 'online', false, ['user:q-old', 'assistant:-']],
    ['another answer, streamed', 'online', true, ['assistant:a-old']],
    ['an edited question, queued', 'offline', false, ['queued:q-old']],
    ['another answer, queued', 'offline', true, ['queued:a-old']],
  ] as const)('%s names the turn it replaces', async (_, state, reuseUserTurn, want) => {
    const s = setup({ aiChannelState: async () => state }, [say('new')]);
    await s.send({ reuseUserTurn, replaces: reuseUserTurn ? 'a-old' : 'q-old' });
    const written = s.inserted.map((r) => `${String(r.role)}:${String(r.replaces ?? '-')}`);
    const queued = s.enqueued.map(
      (e) => `queued:${(e as { metadata: { replaces?: string } }).metadata.replaces ?? '-'}`,
    );
    expect([...written, ...queued]).toEqual(want);
  });

  it('asks the model the summary prompt, stores the short question and marks the answer', async () => {
    const s = setup({}, [say('The gist.')]);
    await s.send({
      text: 'Summarise the conversation so far.',
      prompt: 'Summarise: …',
      summary: true,
    });
    expect((s.requests[0] as { messages: unknown }).messages).toEqual([
      { role: 'user', content: 'Summarise: …' },
    ]);
    expect(s.inserted.map((r) => r.content)).toEqual([
      { plaintext: 'Summarise the conversation so far.' },
      { plaintext: 'The gist.', kind: 'summary' },
    ]);
    const offline = setup({ aiChannelState: async () => 'offline' });
    await expect(offline.send({ summary: true })).rejects.toThrow(OFFLINE_SUMMARY_TEXT);
    expect(offline.enqueued).toEqual([]);
  });

  describe('images', () => {
    const images = [{ type: 'image' as const, media_type: 'image/png', data: 'AAAA' }];
    it('go as parts of the question to a model that reads them', async () => {
      const s = setup({}, [say('A cat.')]);
      await s.send({ text: 'What is it?', images });
      expect((s.requests[0] as { messages: unknown[] }).messages.at(-1)).toEqual({
        role: 'user',
        content: [{ type: 'text', text: 'What is it?' }, ...images],
      });
    });
    it.each([
      [
        'a model that reads text only',
        {},
        { selectedProviderId: 'mistral', selectedModelId: 'mistral-large-latest' },
        noImagesText('mistral-large-latest'),
      ],
      ['the offline queue', { aiChannelState: async () => 'offline' }, {}, OFFLINE_IMAGES_TEXT],
    ] as const)('are refused by %s, with nothing written', async (_, deps, args, reason) => {
      const s = setup(deps);
      await expect(s.send({ ...args, images })).rejects.toThrow(reason);
      expect([...s.inserted, ...s.enqueued, ...s.requests]).toEqual([]);
    });
  });

  it('keeps the old answer when another one fails part way', async () => {
    const cut: Script = async (onEvent) => {
      onEvent({ type: 'delta', text: 'half an ans' });
      throw { kind: 'Http', status: 400, message: 'bad request' };
    };
    const s = setup({}, [cut]);
    await expect(s.send({ reuseUserTurn: true, replaces: 'a-old' })).rejects.toBeTruthy();
    expect(s.inserted).toEqual([]);
  });

  it('fails without a token before anything is written', async () => {
    const s = setup({ getAccessToken: async () => null });
    await expect(s.send()).rejects.toThrow('Not authenticated');
    expect(s.inserted).toEqual([]);
  });

  // Stop may come at any step before the stream: nothing more is done.
  it.each([
    ['while the provider is checked', 'providerEnabled'],
    ['while the channel state is read', 'aiChannelState'],
    ['while the question is sealed', 'encrypt'],
    ['while the token is read', 'getAccessToken'],
  ] as const)('a Stop %s ends the send with nothing written or streamed', async (_, step) => {
    const stop = new AbortController();
    const s = setup({}, [say('never')]);
    const real = s.deps[step] as (...a: unknown[]) => Promise<unknown>;
    (s.deps as unknown as Record<string, unknown>)[step] = (...a: unknown[]) => {
      stop.abort();
      return real(...a);
    };
    const skill = { provider: 'anthropic', model: null, system_prompt: null };
    const outcome = await s.send({ signal: stop.signal, skill, isTeamChat: true });
    expect(outcome).toEqual({ path: 'direct', stopped: true });
    expect(s.requests).toEqual([]);
    expect(s.inserted).toEqual([]);
    expect(s.events.questionStored).toBe(0);
  });

  // The view puts a failed question back in the composer only when it is
  // not already in the chat (sending it again would ask it twice).
  it.each([
    ['the stream fails after the question was written', {}, [], 1],
    [
      'writing the question fails',
      {
        storeTurn: async () => {
          throw new Error('outbox disabled');
        },
      },
      [],
      0,
    ],
    ['a re-run reuses the stored question', {}, [{ reuseUserTurn: true }], 0],
  ] as const)('says whether the question is stored when %s', async (_, over, extra, stored) => {
    const fail: Script = async () => {
      throw { kind: 'Http', status: 400, message: 'bad request' };
    };
    const s = setup(over, [fail]);
    await expect(s.send(...extra)).rejects.toBeTruthy();
    expect(s.events.questionStored).toBe(stored);
  });
});

describe('send failure texts', () => {
  it.each([
    [
      BridgeError.from({
        kind: 'Backpressure',
        detail: { pending: 5000 },
        message:
          'Too many messages (5000) are waiting to be sent; try again once some are delivered.',
      }),
      'Too many messages (5000) are waiting to be sent; try again once some are delivered.',
    ],
    [new Error('Not authenticated'), 'Not authenticated'],
    [BridgeError.from({ kind: 'network', message: 'connection refused' }), 'connection refused'],
    [
      BridgeError.from({ kind: 'api', status: 403, code: 'CONTENT_BLOCKED', message: 'no' }),
      BLOCKED_TEXT,
    ],
    [
      BridgeError.from({ kind: 'api', status: 500, code: 'HTTP_500', message: 'upstream down' }),
      'HTTP_500: upstream down',
    ],
  ])('%s reads %s', (error, text) => expect(sendErrorText(error)).toBe(text));
});
