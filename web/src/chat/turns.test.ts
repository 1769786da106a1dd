import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { setIpc } from '../bridge';
import type { CompletionMeta, StreamEvent } from '../bridge/commands';
import { createFakeBridge, type FakeBridge } from '../bridge/fake';
import { chatTurns, useTurns } from '../state/turns';
import type { StreamDisplay } from './display';
import type { SendDeps } from './send';
import { runTurn, type TurnEnv, type TurnRequest } from './turns';

const META: CompletionMeta = {
  request_id: null,
  rate_limit_remaining: null,
  rate_limit_total: null,
};

/** A stream the test drives: deltas on demand, then an end or a failure. */
function manualStream() {
  let emit: (e: StreamEvent) => void = () => undefined;
  let finish: (m: CompletionMeta) => void = () => undefined;
  let fail: (e: unknown) => void = () => undefined;
  let began = false;
  const stream: SendDeps['stream'] = (_req, onEvent, signal) => {
    began = true;
    emit = onEvent;
    return new Promise<CompletionMeta>((resolve, reject) => {
      finish = resolve;
      fail = reject;
      signal.addEventListener('abort', () => resolve(META));
    });
  };
  return {
    stream,
    began: () => began,
    say: (text: string) => emit({ type: 'delta', text }),
    end: () => finish(META),
    fail: (e: unknown) => fail(e),
  };
}

const instantDisplay = (show: (t: string) => void): StreamDisplay => ({
  set: show,
  settled: async () => undefined,
  reset: () => undefined,
});

function setup(over: Partial<SendDeps> = {}) {
  const live = manualStream();
  const stored: Record<string, unknown>[] = [];
  const refreshed: string[] = [];
  let ids = 0;
  const deps: SendDeps = {
    providerEnabled: async () => true,
    aiChannelState: async () => 'online',
    encryptionMode: async () => 'rls_only',
    encrypt: async (text) => ({ plaintext: text }),
    storeTurn: async (row) => void stored.push(row),
    getAccessToken: async () => 'token',
    stream: live.stream,
    enqueue: async () => ({ id: 'row' }),
    sleep: async () => undefined,
    newId: () => `id-${++ids}`,
    ...over,
  };
  const env: TurnEnv = {
    deps,
    args: () => ({
      accountId: 'acc',
      userId: 'me',
      isTeamChat: false,
      skill: null,
      selectedProviderId: 'anthropic',
      selectedModelId: null,
      projectPrompt: async () => null,
    }),
    display: instantDisplay,
    refresh: (chatId) => void refreshed.push(chatId),
  };
  const ask = (text: string, r: Partial<TurnRequest> = {}) =>
    runTurn(env, {
      chatId: 'chat',
      accountId: 'acc',
      question: async () => ({ text, history: [] }),
      restore: text,
      ...r,
    });
  return { live, stored, refreshed, ask };
}

/** Lets the send's awaited steps run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let bridge: FakeBridge;
beforeAll(() => {
  bridge = createFakeBridge();
  setIpc(bridge.ipc);
});
afterEach(() => useTurns.getState().endSession());

describe('an AI turn owned by the session', () => {
  it('goes on without its pane, refuses a second question meanwhile, and keeps the order', async () => {
    const s = setup();
    const first = s.ask('Q1');
    await settle();
    s.live.say('A1 so far');
    // The pane is gone (another chat or view): the turn is still there, live.
    const turn = chatTurns('chat');
    expect(turn.active?.phase).toBe('streaming');
    expect(turn.active?.live.get()).toBe('A1 so far');
    expect(await s.ask('Q2')).toBe(false);
    s.live.end();
    expect(await first).toBe(true);
    expect(chatTurns('chat').active).toBeNull();
    // The question and the answer, in order, each once with the writer.
    expect(s.stored.map((r) => [r.role, r.content])).toEqual([
      ['user', { plaintext: 'Q1' }],
      ['assistant', { plaintext: 'A1 so far' }],
    ]);
    // Until the chat's rows hold them they stay on show (and in the history).
    expect(chatTurns('chat').handed.map((t) => t.text)).toEqual(['Q1', 'A1 so far']);
    useTurns.getState().settle('chat', new Set(['id-1', 'id-2']));
    expect(chatTurns('chat').handed).toEqual([]);
    expect(s.refreshed).toEqual(['chat']);
  });

  it('keeps an answer on screen with the error when the writer cannot take it', async () => {
    const s = setup({
      storeTurn: async (row) => {
        if (row.role === 'assistant') throw new Error('outbox disabled');
      },
    });
    const done = s.ask('Q');
    await settle();
    s.live.say('the whole answer');
    s.live.end();
    await done;
    const turn = chatTurns('chat');
    expect(turn.handed.at(-1)).toMatchObject({ role: 'assistant', text: 'the whole answer' });
    expect(turn.error).toBe('outbox disabled');
    expect(turn.restore).toBeNull();
  });

  it.each([
    ['while the question is prepared', 'prepare'],
    ['before the stream began', 'token'],
  ] as const)(
    'a Stop %s wins: nothing streams or is stored, the text comes back',
    async (_, when) => {
      let release: () => void = () => undefined;
      const gate = new Promise<void>((resolve) => (release = resolve));
      const s = setup(when === 'token' ? { getAccessToken: () => gate.then(() => 'token') } : {});
      const done = s.ask('Q', {
        question: async () => {
          if (when === 'prepare') await gate;
          return { text: 'Q', history: [] };
        },
      });
      await settle();
      expect(chatTurns('chat').active?.phase).toBe('preparing');
      useTurns.getState().stop('chat');
      release();
      await done;
      expect(s.live.began()).toBe(false);
      expect(s.stored).toEqual([]);
      expect(useTurns.getState().takeRestore('chat')).toBe('Q');
    },
  );

  it('a Stop while streaming keeps what arrived', async () => {
    const s = setup();
    const done = s.ask('Q');
    await settle();
    s.live.say('half');
    useTurns.getState().stop('chat');
    await done;
    expect(s.stored.map((r) => r.content)).toEqual([{ plaintext: 'Q' }, { plaintext: 'half' }]);
    expect(chatTurns('chat').restore).toBeNull();
  });

  it('a failure before the writer had the question gives it back to its own chat only', async () => {
    const s = setup({ getAccessToken: async () => null });
    await s.ask('Q');
    expect(chatTurns('chat').error).toBe('Not authenticated');
    expect(chatTurns('chat').restore).toBe('Q');
    expect(chatTurns('other').restore).toBeNull();
  });

  it('a turn the backend refused is reported in its chat and a refused question comes back', async () => {
    const s = setup();
    const done = s.ask('Q');
    await settle();
    s.live.end();
    await done;
    bridge.emit('outbox://turn_failed', {
      account_id: 'acc',
      chat_id: 'chat',
      id: 'id-1',
      message: 'The chat refused the message: question write-back returned 403 Forbidden',
    });
    const turn = chatTurns('chat');
    expect(turn.error).toContain('403');
    expect(turn.restore).toBe('Q');
    expect(turn.handed.map((t) => t.id)).toEqual(['id-2']);
  });
});
