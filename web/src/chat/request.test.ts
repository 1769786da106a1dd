import { describe, expect, it, vi } from 'vitest';

import { NOT_AVAILABLE } from '../crypto';
import { contextLimit, contextWarns } from '../data/catalogue';
import {
  FILE_CONTEXT_LIMIT,
  SUMMARISE_INSTRUCTION,
  buildMessages,
  chooseSystemPrompt,
  projectFileContext,
  summarisePrompt,
} from './request';
import { BridgeError } from '../bridge/errors';
import { isRetryable, withRetries } from './retry';
import { precheck, readByteLimit, sanitiseFileName, storagePath } from '../services/attachments';

describe('context gauge', () => {
  it.each([
    ['gpt-4o-mini', 128_000],
    ['claude-opus-4-5-20250929', 200_000],
    ['claude-haiku-4-5-20251001', 200_000],
    ['mistral-large-latest', 128_000],
    [null, 128_000],
  ])('%s has a limit of %i', (model, limit) => expect(contextLimit(model)).toBe(limit));

  it('warns from 85 % of the limit', () => {
    expect(contextWarns(169_999, 'claude-sonnet-4-5-20250929')).toBe(false);
    expect(contextWarns(170_000, 'claude-sonnet-4-5-20250929')).toBe(true);
  });
});

describe('retries', () => {
  it.each([
    [{ kind: 'network', message: 'down', status: 400 }, true],
    [{ kind: 'api', status: 500, code: 'HTTP_500' }, true],
    [{ kind: 'api', status: 529, code: 'overloaded_error' }, true],
    [{ kind: 'api', status: 400, code: 'invalid_request_error' }, false],
    [{ kind: 'api', status: 499, code: 'X' }, false],
    [{ kind: 'api', status: 500, code: 'CONTENT_BLOCKED' }, false],
    [{ kind: 'api', status: 503, code: 'MISSING_API_KEY' }, false],
    [{ kind: 'api', status: 429, code: 'RATE_LIMIT_EXCEEDED' }, false],
    ['a dispatcher refusal', true],
  ])('%j retryable: %s', (error, retryable) => expect(isRetryable(error)).toBe(retryable));

  // Over the bridge the native core has decided: its word is followed.
  it.each([
    [
      { kind: 'api', status: 429, code: 'rate_limit_error', message: 'slow', retryable: true },
      true,
    ],
    [{ kind: 'api', status: 408, code: 'HTTP_408', message: 'late', retryable: true }, true],
    [{ kind: 'api', status: 429, code: 'RATE_LIMIT_EXCEEDED', message: 'quota' }, false],
    [{ kind: 'network', message: 'down', retryable: true }, true],
    [{ kind: 'invalid_argument', message: 'missing field `messages`' }, false],
  ])('bridge error %j retryable: %s', (wire, retryable) =>
    expect(isRetryable(BridgeError.from(wire))).toBe(retryable),
  );

  it('waits 1, 2 and 4 seconds between four attempts, then gives up', async () => {
    const waits: number[] = [];
    const attempt = vi.fn().mockRejectedValue({ kind: 'network', message: 'x' });
    await expect(
      withRetries(attempt, { sleep: async (ms) => void waits.push(ms) }),
    ).rejects.toEqual({ kind: 'network', message: 'x' });
    expect(attempt).toHaveBeenCalledTimes(4);
    expect(waits).toEqual([1000, 2000, 4000]);
  });

  it.each([
    ['a wait the server asked for that is longer', 7, [7000, 7000, 7000], 4],
    ['a shorter one (the schedule holds)', 0, [1000, 2000, 4000], 4],
    ['one longer than a minute (no retry)', 120, [], 1],
  ])('follows %s', async (_, seconds, expected, attempts) => {
    const waits: number[] = [];
    const error = BridgeError.from({
      kind: 'api',
      status: 503,
      message: 'busy',
      retryable: true,
      retry_after: seconds,
    });
    const attempt = vi.fn().mockRejectedValue(error);
    await expect(withRetries(attempt, { sleep: async (ms) => void waits.push(ms) })).rejects.toBe(
      error,
    );
    expect(waits).toEqual(expected);
    expect(attempt).toHaveBeenCalledTimes(attempts);
  });

  it('stops retrying once the user stopped the answer', async () => {
    let stopped = false;
    const attempt = vi.fn().mockRejectedValue({ kind: 'network', message: 'x' });
    await expect(
      withRetries(attempt, {
        sleep: async () => void (stopped = true),
        stopped: () => stopped,
      }),
    ).rejects.toBeTruthy();
    expect(attempt).toHaveBeenCalledTimes(1);
  });
});

describe('request building', () => {
  it('takes the skill prompt, else the project prompt, else the file context', async () => {
    const files = vi.fn().mockResolvedValue('FILES');
    expect(await chooseSystemPrompt('skill', { system_prompt: 'project' }, files)).toBe('skill');
    expect(await chooseSystemPrompt(null, { system_prompt: 'project' }, files)).toBe('project');
    expect(await chooseSystemPrompt(null, { system_prompt: null }, files)).toBe('FILES');
    expect(await chooseSystemPrompt(null, null, files)).toBeNull();
    expect(await chooseSystemPrompt(null, { system_prompt: '' }, async () => '')).toBeNull();
    expect(files).toHaveBeenCalledTimes(1);
  });

  it('sends earlier turns newest first back to what fits in 85 % of the limit', () => {
    // gpt-4o: 128,000 tokens, 108,800 usable; each turn below is 40,000 tokens.
    const big = (c: string) => c.repeat(160_000);
    const history = [
      { role: 'user', text: big('a') },
      { role: 'assistant', text: big('b') },
      { role: 'user', text: big('c') },
      { role: 'assistant', text: big('d') },
    ];
    const messages = buildMessages('sys', history, 'now?', 'gpt-4o');
    expect(messages.map((m) => [m.role, m.content[0]])).toEqual([
      ['system', 's'],
      ['user', 'c'],
      ['assistant', 'd'],
      ['user', 'n'],
    ]);
  });

  it('starts the earlier turns with a question and skips unreadable or blank ones', () => {
    const messages = buildMessages(
      null,
      [
        { role: 'assistant', text: 'orphan answer' },
        { role: 'user', text: NOT_AVAILABLE },
        { role: 'user', text: 'q1' },
        { role: 'assistant', text: '  ' },
        { role: 'assistant', text: 'a1' },
      ],
      'q2',
      'claude-sonnet-4-5-20250929',
    );
    expect(messages).toEqual([
      { role: 'user', content: 'q1' },
      { role: 'assistant', content: 'a1' },
      { role: 'user', content: 'q2' },
    ]);
  });

  it('inlines text files up to 50,000 characters and lists the rest', async () => {
    const file = (name: string, mime: string, size = 10) => ({
      filename: name,
      mime_type: mime,
      storage_path: `p/${name}`,
      size_bytes: size,
    });
    const bodies: Record<string, string> = {
      'p/a.txt': 'x'.repeat(FILE_CONTEXT_LIMIT - 10),
      'p/b.md': 'y'.repeat(30),
      'p/c.csv': 'z',
      'p/e.json': '',
    };
    const context = await projectFileContext(
      [
        file('a.txt', 'text/plain'),
        file('img.png', 'image/png', 2048),
        file('b.md', 'text/markdown'),
        file('broken.txt', 'text/plain', 5),
        file('c.csv', 'text/csv', 3 * 1_048_576),
      ],
      async (path) => {
        if (!(path in bodies)) throw new Error('missing');
        return bodies[path]!;
      },
    );
    expect(context.split('\n')[0]).toBe('Project files available for reference:');
    expect(context).toContain(`--- b.md ---\n${'y'.repeat(10)}\n`);
    expect(context).toContain('- img.png (image/png, 2.0 KB)');
    // The limit is reached: later text files are listed, not read.
    expect(context).toContain('- broken.txt (text/plain, 5 B)');
    expect(context).toContain('- c.csv (text/csv, 3.0 MB)');
    expect(await projectFileContext([], async () => 'x')).toBe('');
  });

  it('lists a text file that fails to download as not loaded', async () => {
    const context = await projectFileContext(
      [{ filename: 'gone.txt', mime_type: 'text/plain', storage_path: 'x', size_bytes: 512 }],
      () => Promise.reject(new Error('404')),
    );
    expect(context).toBe(
      'Project files available for reference:\n\n- gone.txt (512 B, could not load)',
    );
  });

  describe('a summary is where the context starts', () => {
    const turn = (role: string, text: string, summary = false) => ({ role, text, summary });
    const before = [
      turn('user', 'q1'),
      turn('assistant', 'a1'),
      turn('user', 'q2'),
      turn('assistant', 'a2'),
    ];
    const summarised = [
      ...before,
      turn('user', 'Summarise the conversation so far.'),
      turn('assistant', 'S', true),
      turn('user', 'q3'),
      turn('assistant', 'a3'),
    ];

    it.each([
      ['fewer than four messages', before.slice(0, 3), null],
      ['four messages', before, 'user: q1\n\nassistant: a1\n\nuser: q2\n\nassistant: a2'],
      ['the summary and two turns since', summarised, null],
      [
        'the summary and three turns since',
        [...summarised, turn('user', 'q4')],
        'summary: S\n\nuser: q3\n\nassistant: a3\n\nuser: q4',
      ],
    ])('summarising %s', (_, turns, body) => {
      expect(summarisePrompt(turns)).toBe(body && `${SUMMARISE_INSTRUCTION}\n\n${body}`);
    });

    it.each([
      ['with a system prompt', 'Be brief.', 'Be brief.\n\nSummary of the conversation so far:\nS'],
      ['without one', null, 'Summary of the conversation so far:\nS'],
    ])('a request after it sends the summary %s and the turns since', (_, prompt, system) => {
      expect(buildMessages(prompt, summarised, 'q4', null)).toEqual([
        { role: 'system', content: system },
        { role: 'user', content: 'q3' },
        { role: 'assistant', content: 'a3' },
        { role: 'user', content: 'q4' },
      ]);
    });
  });
});

describe('attachments', () => {
  it('stores under a sanitised name', () => {
    expect(sanitiseFileName('My report (final) v2.pdf')).toBe('My_report__final__v2.pdf');
    expect(storagePath({ accountId: 'acc' }, 'a b.txt', 42)).toBe('ephemeral/acc/42-a_b.txt');
    expect(storagePath({ projectId: 'p1' }, 'ü.md', 7)).toBe('projects/p1/7-_.md');
  });

  it.each([
    [26_214_400, 'text/plain', null],
    [26_214_401, 'text/plain', 'File exceeds maximum size of 25 MB'],
    [10, 'application/zip', 'File type application/zip is not supported'],
    [10, '', 'File type  is not supported'],
  ])('a %i-byte %s file: %s', (size, type, refusal) =>
    expect(precheck({ size, type }, 26_214_400)).toBe(refusal),
  );

  it.each([
    ['1048576', 1_048_576],
    [' 2048 ', 2048],
    ['', 26_214_400],
    ['   ', 26_214_400],
    [null, 26_214_400],
    ['0', 26_214_400],
    ['-5', 26_214_400],
    ['25MB', 26_214_400],
    ['1.5', 26_214_400],
    ['1e400', 26_214_400],
  ])('the stored limit %j reads as %i bytes', (text, bytes) =>
    expect(readByteLimit(text)).toBe(bytes),
  );
});
