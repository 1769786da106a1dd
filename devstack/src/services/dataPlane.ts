// The AI data plane: the outbox's AI transport posts Messages-form requests
// here with an Idempotency-Key. A key seen before answers 409 with the
// duplicate marker, or with the fingerprint-mismatch marker when the
// request's fingerprint differs from the first one. "/ready" is the probe.

import { randomBytes } from 'node:crypto';

import type { SigningKeys } from '../backend/keys';
import { readBody } from '../backend/rest';
import { requests } from '../requests';
import { listen, sendJson, type Running } from '../server';
import { demoAnswer, lastUserText, type ChatMessage } from './demoModel';

export interface DataPlaneOptions {
  keys: SigningKeys;
  port: number;
}

export async function startDataPlane(o: DataPlaneOptions): Promise<Running> {
  const seen = new Map<string, string>(); // idempotency key -> fingerprint
  return listen(
    o.port,
    async (req, res) => {
      const path = new URL(req.url ?? '/', 'http://localhost').pathname;
      if (path === '/ready') return sendJson(res, 200, { status: 'ready' });
      if (req.method !== 'POST' || path !== '/anthropic/v1/messages') {
        return sendJson(res, 404, { error: { type: 'not_found_error', message: 'not found' } });
      }
      const token = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
      try {
        await o.keys.verify(token ?? '', 'authenticated');
      } catch {
        return sendJson(res, 401, {
          error: { type: 'authentication_error', message: 'invalid or missing token' },
        });
      }
      const key = req.headers['idempotency-key'];
      if (typeof key !== 'string' || !key) {
        return sendJson(res, 400, {
          error: { type: 'invalid_request_error', message: 'Idempotency-Key is required' },
        });
      }
      const fingerprint = String(req.headers['idempotency-key-fingerprint'] ?? '');
      if (seen.has(key)) {
        const conflict = seen.get(key) === fingerprint ? 'duplicate' : 'fingerprint_mismatch';
        return sendJson(res, 409, {
          error: { type: 'conflict', message: `request ${key} was already received`, conflict },
        });
      }
      let body: { model?: unknown; system?: unknown; messages?: unknown };
      try {
        body = JSON.parse((await readBody(req, 4 * 1024 * 1024)).toString('utf8')) as typeof body;
      } catch {
        return sendJson(res, 400, {
          error: { type: 'invalid_request_error', message: 'the body is not JSON' },
        });
      }
      seen.set(key, fingerprint);
      requests.record('data-plane', body, key);
      const messages = Array.isArray(body.messages) ? (body.messages as ChatMessage[]) : [];
      const text = demoAnswer(lastUserText(messages));
      sendJson(res, 200, {
        id: `msg_${randomBytes(8).toString('hex')}`,
        type: 'message',
        role: 'assistant',
        model: typeof body.model === 'string' ? body.model : 'brindlecot-demo',
        content: [{ type: 'text', text }],
        stop_reason: 'end_turn',
        usage: {
          input_tokens: JSON.stringify(messages).length,
          output_tokens: text.split(/\s+/).length,
        },
      });
    },
    'data-plane',
  );
}
