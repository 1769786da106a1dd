// The AI gateway, the data plane and the update server, as the native core
// calls them.

import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { loadSigningKeys, type SigningKeys } from '../src/backend/keys';
import { developmentSettings } from '../src/ports';
import type { Running } from '../src/server';
import { startDataPlane } from '../src/services/dataPlane';
import { demoAnswer } from '../src/services/demoModel';
import { callsAskedFor, offeredTools, toolStep } from '../src/services/demoTools';
import { startGateway } from '../src/services/gateway';
import { MANIFEST_PATH, startUpdateServer } from '../src/services/updateServer';

let keys: SigningKeys;
let gateway: Running;
let dataPlane: Running;
let token: string;

before(async () => {
  keys = await loadSigningKeys('http://127.0.0.1/auth/v1', 'memory');
  token = await keys.sign(
    { role: 'authenticated' },
    { audience: 'authenticated', subject: 'u1', expiresInSeconds: 600 },
  );
  gateway = await startGateway({ keys, port: 0, paceMs: 0 });
  dataPlane = await startDataPlane({ keys, port: 0 });
});

after(async () => {
  await gateway.close();
  await dataPlane.close();
});

function events(text: string): unknown[] {
  return text
    .split('\n\n')
    .flatMap((block) =>
      block
        .split('\n')
        .filter((l) => l.startsWith('data: '))
        .map((l) => l.slice(6)),
    )
    .map((d) => (d === '[DONE]' ? d : JSON.parse(d)));
}

const chat = (dialect: 'anthropic' | 'openai', content: string, auth = `Bearer ${token}`) =>
  fetch(
    `${gateway.url}/v1/${dialect === 'anthropic' ? 'anthropic/v1/messages' : 'openai/v1/chat/completions'}`,
    {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: auth },
      body: JSON.stringify({
        max_tokens: 100,
        messages: [{ content, role: 'user' }],
        model: 'brindlecot-demo',
        stream: true,
      }),
    },
  );

describe('AI gateway', () => {
  test('streams the demonstration answer in the Anthropic dialect', async () => {
    const res = await chat('anthropic', 'How do I plan a launch?');
    assert.equal(res.status, 200);
    assert.match(res.headers.get('x-request-id') ?? '', /^req_/);
    assert.equal(res.headers.get('x-ratelimit-limit'), '1000');
    const all = events(await res.text()) as {
      type: string;
      delta?: { text: string };
      message?: { model: string };
    }[];
    assert.equal(all[0]!.type, 'message_start');
    assert.equal(all[0]!.message!.model, 'brindlecot-demo');
    const text = all
      .filter((e) => e.type === 'content_block_delta')
      .map((e) => e.delta!.text)
      .join('');
    assert.equal(text, demoAnswer('How do I plan a launch?'));
    assert.match(text, /\| Step \|/);
    assert.match(text, /```python/);
    assert.equal(all.at(-1)!.type, 'message_stop');
  });

  test('streams chunks and [DONE] in the OpenAI dialect', async () => {
    const all = events(await (await chat('openai', 'hi')).text());
    assert.equal(all.at(-1), '[DONE]');
    const chunk = all[0] as { model: string; choices: { delta: { content: string } }[] };
    assert.equal(chunk.model, 'brindlecot-demo');
    assert.ok(chunk.choices[0]!.delta.content);
  });

  test('long answers for benchmarks: N pieces in paragraphs of forty, of a chosen word', async () => {
    const text = async (question: string) =>
      (events(await (await chat('anthropic', question)).text()) as { delta?: { text?: string } }[])
        .map((e) => e.delta?.text ?? '')
        .join('');
    const words = (word: string, n: number) =>
      Array.from({ length: n }, (_, i) => `${word}${i}${i % 40 === 39 ? '\n\n' : ' '}`).join('');
    assert.equal(await text('#deltas-41'), words('word', 41));
    assert.equal(await text('#deltas-3:alpha please'), words('alpha', 3));
  });

  test('faults on demand and refused tokens', async () => {
    const warned = await chat('anthropic', 'hello #warn');
    assert.ok(warned.headers.get('x-brindlecot-warning'));
    await warned.text();
    const limited = await chat('anthropic', 'hello #error-429');
    assert.equal(limited.status, 429);
    assert.equal(
      ((await limited.json()) as { error: { type: string } }).error.type,
      'rate_limit_error',
    );
    const failed = await chat('openai', '#error-500');
    assert.equal(failed.status, 500);
    assert.equal(await failed.text(), 'upstream failure');
    const streamError = events(await (await chat('anthropic', 'x #stream-error')).text()) as {
      type: string;
    }[];
    assert.ok(streamError.some((e) => e.type === 'error'));
    const refused = await chat('anthropic', 'hi', 'Bearer not-a-token');
    assert.equal(refused.status, 401);
    const models = await fetch(`${gateway.url}/v1/anthropic/v1/models`, {
      headers: { authorization: `Bearer ${token}` },
    });
    assert.ok(
      ((await models.json()) as { data: { id: string }[] }).data.some(
        (m) => m.id === 'brindlecot-demo',
      ),
    );
  });
});

/** A stream event of either dialect, as loosely as the tests read it. */
interface StreamEvent {
  type?: string;
  content_block?: { type: string; id: string; name: string };
  delta?: { type?: string; text?: string; partial_json?: string; stop_reason?: string };
  choices?: {
    delta?: {
      content?: string;
      tool_calls?: { id: string; function: { name: string; arguments?: string } }[];
    };
    finish_reason?: string | null;
  }[];
}

describe('the demonstration model with tools', () => {
  const tools = [
    {
      name: 'files_search',
      description: 'Search',
      input_schema: { type: 'object', required: ['query'] },
    },
    { name: 'crm_lookup_customer', description: 'Look up', input_schema: { type: 'object' } },
  ];
  const ask = (dialect: 'anthropic' | 'openai', messages: unknown[], toolChoice = 'auto') =>
    fetch(
      `${gateway.url}/v1/${dialect === 'anthropic' ? 'anthropic/v1/messages' : 'openai/v1/chat/completions'}`,
      {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
        body: JSON.stringify({
          max_tokens: 100,
          messages,
          model: 'brindlecot-demo',
          stream: true,
          tools:
            dialect === 'anthropic'
              ? tools
              : tools.map((t) => ({
                  type: 'function',
                  function: {
                    name: t.name,
                    description: t.description,
                    parameters: t.input_schema,
                  },
                })),
          tool_choice: dialect === 'anthropic' ? { type: toolChoice } : toolChoice,
        }),
      },
    ).then(async (r) => events(await r.text()) as StreamEvent[]);

  test('calls the tool a question names, in the Anthropic form, then answers from its result', async () => {
    const question = { role: 'user', content: 'Please use files.search {"query": "launch"}' };
    const first = await ask('anthropic', [question]);
    const start = first.find(
      (e) => e.type === 'content_block_start' && e.content_block?.type === 'tool_use',
    );
    assert.equal(start?.content_block?.name, 'files_search');
    const args = first
      .filter((e) => e.delta?.type === 'input_json_delta')
      .map((e) => e.delta?.partial_json ?? '')
      .join('');
    assert.deepEqual(JSON.parse(args), { query: 'launch' });
    assert.equal(first.find((e) => e.type === 'message_delta')?.delta?.stop_reason, 'tool_use');

    const id = start?.content_block?.id ?? '';
    const second = await ask('anthropic', [
      question,
      {
        role: 'assistant',
        content: [{ type: 'tool_use', id, name: 'files_search', input: { query: 'launch' } }],
      },
      {
        role: 'user',
        content: [{ type: 'tool_result', tool_use_id: id, content: '- launch/plan.md' }],
      },
    ]);
    const text = second.map((e) => e.delta?.text ?? '').join('');
    assert.match(text, /Here is what \*\*files_search\*\* returned:\n\n> - launch\/plan\.md/);
    assert.equal(second.find((e) => e.type === 'message_delta')?.delta?.stop_reason, 'end_turn');
  });

  test('calls tools in the OpenAI form and reads results from "tool" messages', async () => {
    const question = { role: 'user', content: 'Look up crm.lookup_customer Globex' };
    const first = await ask('openai', [question]);
    const calls = first.flatMap((e) => e.choices?.[0]?.delta?.tool_calls ?? []);
    const call = calls[0]!;
    assert.equal(call.function.name, 'crm_lookup_customer');
    assert.equal(
      calls.map((c) => c.function.arguments ?? '').join(''),
      '{}',
      'no required argument to put the words in',
    );
    assert.ok(first.some((e) => e.choices?.[0]?.finish_reason === 'tool_calls'));
    const second = await ask('openai', [
      question,
      {
        role: 'assistant',
        content: null,
        tool_calls: [
          {
            id: call.id,
            type: 'function',
            function: { name: 'crm_lookup_customer', arguments: '{}' },
          },
        ],
      },
      { role: 'tool', tool_call_id: call.id, content: 'Globex: renewal due.' },
    ]);
    const text = second.map((e) => e.choices?.[0]?.delta?.content ?? '').join('');
    assert.match(text, /crm_lookup_customer\*\* returned:\n\n> Globex: renewal due\./);
  });

  test('answers without tools when told to, and asks again with #tool-loop', async () => {
    const none = await ask('anthropic', [{ role: 'user', content: 'files.search x' }], 'none');
    assert.ok(!none.some((e) => e.content_block?.type === 'tool_use'));
    const messages = [
      { role: 'user', content: 'files.search x #tool-loop' },
      {
        role: 'assistant',
        content: [{ type: 'tool_use', id: 't1', name: 'files_search', input: {} }],
      },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: 'r' }] },
    ];
    const again = toolStep(messages, 'files.search x #tool-loop', offeredTools(tools), true);
    assert.equal(again?.calls[0]?.name, 'files_search');
    assert.equal(
      toolStep(messages, 'files.search x #tool-loop', offeredTools(tools), false)?.calls.length,
      0,
    );
  });

  test('the calls a question asks for', () => {
    const offered = offeredTools(tools);
    const cases: [string, { name: string; input: Record<string, unknown> }[]][] = [
      [
        'Use files.search {"query": "a b"} please',
        [{ name: 'files_search', input: { query: 'a b' } }],
      ],
      ['files_search launch plans?', [{ name: 'files_search', input: { query: 'launch plans' } }]],
      ['files.search', [{ name: 'files_search', input: {} }]],
      ['search the files', []],
      [
        'files.search one\nthen crm.lookup_customer',
        [
          { name: 'files_search', input: { query: 'one' } },
          { name: 'crm_lookup_customer', input: {} },
        ],
      ],
      [
        'files.search {"query": broken',
        [{ name: 'files_search', input: { query: '{"query": broken' } }],
      ],
    ];
    for (const [question, calls] of cases)
      assert.deepEqual(callsAskedFor(question, offered), calls, question);
  });
});

describe('AI data plane', () => {
  const send = (key: string, fingerprint: string) =>
    fetch(`${dataPlane.url}/anthropic/v1/messages`, {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        authorization: `Bearer ${token}`,
        'idempotency-key': key,
        'idempotency-key-fingerprint': fingerprint,
      },
      body: JSON.stringify({
        model: 'brindlecot-demo',
        max_tokens: 50,
        messages: [{ role: 'user', content: 'queued question' }],
      }),
    });

  test('answers once per idempotency key and marks repeats', async () => {
    const first = await send('k-1', 'fp-a');
    assert.equal(first.status, 200);
    const answer = (await first.json()) as { content: { type: string; text: string }[] };
    assert.equal(answer.content[0]!.text, demoAnswer('queued question'));
    const again = await send('k-1', 'fp-a');
    assert.equal(again.status, 409);
    assert.match(await again.text(), /"duplicate"/);
    const changed = await send('k-1', 'fp-b');
    assert.match(await changed.text(), /"fingerprint_mismatch"/);
    assert.equal((await fetch(`${dataPlane.url}/ready`)).status, 200);
  });
});

describe('update server', () => {
  test('signs its package with the key the development profile trusts', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'update-'));
    const pkg = join(dir, 'pkg');
    writeFileSync(pkg, '#!/bin/sh\necho new\n');
    const server = await startUpdateServer({
      port: 0,
      currentVersion: '1.9.7',
      packagePath: pkg,
      version: '1.9.8',
      target: 'linux-x86_64',
    });
    try {
      const manifest = (await (await fetch(`${server.url}${MANIFEST_PATH}`)).json()) as {
        version: string;
        platforms: Record<string, { url: string; signature: string }>;
      };
      assert.equal(manifest.version, '1.9.8');
      const entry = manifest.platforms['linux-x86_64']!;
      const body = Buffer.from(await (await fetch(entry.url)).arrayBuffer());
      assert.equal(body.toString(), '#!/bin/sh\necho new\n');

      // The profile's key: base64 of a minisign public-key file.
      const pubFile = Buffer.from(developmentSettings().update_public_key!, 'base64').toString(
        'utf8',
      );
      const raw = Buffer.from(pubFile.split('\n')[1]!, 'base64');
      const publicKey = createPublicKey({
        key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw.subarray(10)]),
        format: 'der',
        type: 'spki',
      });
      const lines = entry.signature.split('\n');
      const sig = Buffer.from(lines[1]!, 'base64');
      assert.equal(sig.subarray(0, 2).toString(), 'ED');
      assert.deepEqual(sig.subarray(2, 10), raw.subarray(2, 10), 'key ids match');
      const hash = createHash('blake2b512').update(body).digest();
      assert.ok(verify(null, hash, publicKey, sig.subarray(10)));
      const trusted = lines[2]!.slice('trusted comment: '.length);
      assert.ok(
        verify(
          null,
          Buffer.concat([sig.subarray(10), Buffer.from(trusted)]),
          publicKey,
          Buffer.from(lines[3]!, 'base64'),
        ),
      );
    } finally {
      await server.close();
    }
  });

  test('offers nothing newer without a package, and what it is told to offer later', async () => {
    const server = await startUpdateServer({ port: 0, currentVersion: '1.9.7', pieceDelayMs: 1 });
    const manifest = async () =>
      (await (await fetch(`${server.url}${MANIFEST_PATH}`)).json()) as {
        version: string;
        platforms: Record<string, { url: string; signature: string }>;
      };
    try {
      assert.equal((await manifest()).version, '1.9.7');
      const dir = mkdtempSync(join(tmpdir(), 'update-'));
      const pkg = join(dir, 'pkg');
      writeFileSync(pkg, Buffer.alloc(100_000, 7));
      server.offer(pkg, '2.0.0');
      const offered = await manifest();
      assert.equal(offered.version, '2.0.0');
      const [entry] = Object.values(offered.platforms);
      assert.match(entry!.url, /brindlecot-desktop-2\.0\.0-linux-/);
      assert.match(
        entry!.signature,
        /trusted comment: timestamp:\d+\tfile:brindlecot-desktop-2\.0\.0-/,
      );
      const body = Buffer.from(await (await fetch(entry!.url)).arrayBuffer());
      assert.equal(body.length, 100_000, 'every piece arrives');
      server.offer(null);
      assert.equal((await manifest()).version, '1.9.7');
    } finally {
      await server.close();
    }
  });
});
