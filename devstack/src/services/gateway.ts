// The AI gateway: streaming chat in the Anthropic and OpenAI dialects under
// /v1, model lists, rate-limit and request-id headers. Every request must
// carry a token of the backend. Faults on demand, for demos and tests: a
// user message containing "#warn" adds the warning header, "#error-429" and
// "#error-500" answer with that error, "#stream-error" sends an error event
// in the middle of the stream, "#slow" streams at a tenth of the pace (time
// to press Stop), "#deltas-N" answers with N short pieces in paragraphs of
// forty (long answers for benchmarks): "word0 word1 …", or "alpha0 alpha1 …"
// for "#deltas-N:alpha" (answers that differ from one another). A request
// that offers tools gets the scripted use of them (demoTools.ts).

import { randomBytes } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';

import type { SigningKeys } from '../backend/keys';
import { readBody } from '../backend/rest';
import { requests } from '../requests';
import { listen, sendJson, type Running } from '../server';
import {
  DEMO_MODELS,
  demoAnswer,
  lastUserText,
  pieces,
  richAnswer,
  type ChatMessage,
} from './demoModel';
import { lastQuestion, offeredTools, toolStep, type ToolCallPlan } from './demoTools';

export interface GatewayOptions {
  keys: SigningKeys;
  port: number;
  /** Pause between streamed pieces, in milliseconds. */
  paceMs?: number;
}

const RATE_LIMIT = 1000;

export async function startGateway(o: GatewayOptions): Promise<Running> {
  let remaining = RATE_LIMIT;
  setInterval(() => (remaining = RATE_LIMIT), 60_000).unref();
  const pace = o.paceMs ?? 15;

  async function authorised(req: IncomingMessage): Promise<boolean> {
    // With a user's own provider token the bearer is that token and the
    // signed-in user's token travels as x-api-key.
    const apiKey = req.headers['x-api-key'];
    const bearer = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
    const token = typeof apiKey === 'string' ? apiKey : bearer;
    if (!token) return false;
    try {
      await o.keys.verify(token, 'authenticated');
      return true;
    } catch {
      return false;
    }
  }

  const headers = () => ({
    'x-request-id': `req_${randomBytes(8).toString('hex')}`,
    'x-ratelimit-limit': String(RATE_LIMIT),
    'x-ratelimit-remaining': String(Math.max(0, --remaining)),
  });

  const fail = (
    res: ServerResponse,
    status: number,
    type: string,
    message: string,
    extra: Record<string, string>,
  ) => {
    for (const [k, v] of Object.entries(extra)) res.setHeader(k, v);
    sendJson(res, status, { error: { type, message } });
  };

  async function chat(
    req: IncomingMessage,
    res: ServerResponse,
    dialect: 'anthropic' | 'openai',
  ): Promise<void> {
    const base = headers();
    if (!(await authorised(req)))
      return fail(res, 401, 'authentication_error', 'invalid or missing token', base);
    let body: {
      model?: unknown;
      system?: unknown;
      messages?: unknown;
      stream?: unknown;
      tools?: unknown;
      tool_choice?: unknown;
    };
    try {
      body = JSON.parse((await readBody(req, 4 * 1024 * 1024)).toString('utf8')) as typeof body;
    } catch {
      return fail(res, 400, 'invalid_request_error', 'the body is not JSON', base);
    }
    requests.record('gateway', body);
    const messages = Array.isArray(body.messages) ? (body.messages as ChatMessage[]) : [];
    const model = typeof body.model === 'string' && body.model ? body.model : 'brindlecot-demo';
    const question = lastUserText(messages);
    const extra: Record<string, string> = {};
    if (question.includes('#warn'))
      extra['x-brindlecot-warning'] = 'Demo warning: this answer may include sensitive content';
    if (question.includes('#error-429')) {
      return fail(res, 429, 'rate_limit_error', 'Too many requests for this account', {
        ...base,
        ...extra,
        'retry-after': '5',
      });
    }
    if (question.includes('#error-500')) {
      res.writeHead(500, { ...base, ...extra, 'content-type': 'text/plain' });
      res.end('upstream failure');
      return;
    }
    res.writeHead(200, {
      ...base,
      ...extra,
      'content-type': 'text/event-stream',
      'cache-control': 'no-cache',
    });
    const send = (event: string | null, data: unknown) =>
      res.write(
        `${event ? `event: ${event}\n` : ''}data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`,
      );
    const id = `msg_${randomBytes(8).toString('hex')}`;
    const many = /#deltas-(\d+)(?::(\w+))?/.exec(question);
    const word = many?.[2] ?? 'word';
    // "#rich-100k": a long answer with code blocks and formulas (benchmarks).
    const rich = /#rich-(\d{1,3})k/.exec(question);
    const choice = body.tool_choice;
    const mayCall = !(choice === 'none' || (choice as { type?: unknown } | null)?.type === 'none');
    const step = toolStep(messages, lastQuestion(messages), offeredTools(body.tools), mayCall);
    const calls: ToolCallPlan[] = step?.calls ?? [];
    const parts = many
      ? Array.from(
          { length: Math.min(Number(many[1]), 200_000) },
          (_, i) => `${word}${i}${i % 40 === 39 ? '\n\n' : ' '}`,
        )
      : pieces(step ? step.text : rich ? richAnswer(Number(rich[1])) : demoAnswer(question));
    if (dialect === 'anthropic') {
      send('message_start', {
        type: 'message_start',
        message: {
          id,
          type: 'message',
          role: 'assistant',
          model,
          content: [],
          usage: { input_tokens: question.length, output_tokens: 0 },
        },
      });
      send('content_block_start', {
        type: 'content_block_start',
        index: 0,
        content_block: { type: 'text', text: '' },
      });
    }
    const wait = question.includes('#slow') ? Math.max(pace, 15) * 10 : pace;
    // Unpaced, the parts leave in a few large writes instead of a system
    // call each (the test machine's processor is shared with the client).
    if (!wait) res.cork();
    for (let i = 0; i < parts.length; i++) {
      if (res.destroyed) return;
      if (question.includes('#stream-error') && i === Math.floor(parts.length / 2)) {
        send('error', {
          type: 'error',
          error: { type: 'overloaded_error', message: 'Demo stream error' },
        });
      }
      if (dialect === 'anthropic') {
        send('content_block_delta', {
          type: 'content_block_delta',
          index: 0,
          delta: { type: 'text_delta', text: parts[i] },
        });
      } else {
        send(null, {
          id,
          object: 'chat.completion.chunk',
          model,
          choices: [{ index: 0, delta: { content: parts[i] }, finish_reason: null }],
        });
      }
      if (wait) await new Promise((r) => setTimeout(r, wait));
    }
    if (dialect === 'anthropic')
      send('content_block_stop', { type: 'content_block_stop', index: 0 });
    // Each call's arguments come in three pieces, as a model streams them.
    const thirds = (json: string) => {
      const n = Math.ceil(json.length / 3);
      return [json.slice(0, n), json.slice(n, 2 * n), json.slice(2 * n)].filter(Boolean);
    };
    for (const [i, call] of calls.entries()) {
      const callId = `${dialect === 'anthropic' ? 'toolu' : 'call'}_${randomBytes(6).toString('hex')}`;
      const args = thirds(JSON.stringify(call.input));
      if (dialect === 'anthropic') {
        const index = i + 1;
        send('content_block_start', {
          type: 'content_block_start',
          index,
          content_block: { type: 'tool_use', id: callId, name: call.name, input: {} },
        });
        for (const piece of args)
          send('content_block_delta', {
            type: 'content_block_delta',
            index,
            delta: { type: 'input_json_delta', partial_json: piece },
          });
        send('content_block_stop', { type: 'content_block_stop', index });
      } else {
        const chunk = (toolCall: Record<string, unknown>) =>
          send(null, {
            id,
            object: 'chat.completion.chunk',
            model,
            choices: [{ index: 0, delta: { tool_calls: [toolCall] }, finish_reason: null }],
          });
        chunk({
          index: i,
          id: callId,
          type: 'function',
          function: { name: call.name, arguments: '' },
        });
        for (const piece of args) chunk({ index: i, function: { arguments: piece } });
      }
    }
    const usedTools = calls.length > 0;
    if (dialect === 'anthropic') {
      send('message_delta', {
        type: 'message_delta',
        delta: { stop_reason: usedTools ? 'tool_use' : 'end_turn' },
        usage: { output_tokens: parts.length },
      });
      send('message_stop', { type: 'message_stop' });
    } else {
      send(null, {
        id,
        object: 'chat.completion.chunk',
        model,
        choices: [{ index: 0, delta: {}, finish_reason: usedTools ? 'tool_calls' : 'stop' }],
      });
      send(null, '[DONE]');
    }
    if (!wait) res.uncork();
    res.end();
  }

  return listen(
    o.port,
    async (req, res) => {
      const path = new URL(req.url ?? '/', 'http://localhost').pathname;
      if (req.method === 'POST' && path === '/v1/anthropic/v1/messages')
        return chat(req, res, 'anthropic');
      if (req.method === 'POST' && path === '/v1/openai/v1/chat/completions')
        return chat(req, res, 'openai');
      if (
        req.method === 'GET' &&
        (path === '/v1/anthropic/v1/models' || path === '/v1/openai/v1/models')
      ) {
        if (!(await authorised(req)))
          return fail(res, 401, 'authentication_error', 'invalid or missing token', {});
        for (const [k, v] of Object.entries(headers())) res.setHeader(k, v);
        return sendJson(res, 200, {
          data: path.includes('openai') ? DEMO_MODELS.openai : DEMO_MODELS.anthropic,
        });
      }
      if (path === '/health') return sendJson(res, 200, { status: 'ok' });
      sendJson(res, 404, { error: { type: 'not_found_error', message: 'not found' } });
    },
    'gateway',
  );
}
