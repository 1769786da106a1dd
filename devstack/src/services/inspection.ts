// The inspection gateway: POST /analyse with a multipart field "file".
// Documented rules: text holding a payment card number is blocked ("Credit
// card numbers"); text holding e-mail addresses is sanitised (addresses
// replaced, the cleaned text returned as sanitised_content); everything
// else passes.

import type { SigningKeys } from '../backend/keys';
import { readBody } from '../backend/rest';
import { listen, sendJson, withAppCors, type Running } from '../server';

export interface InspectionOptions {
  keys: SigningKeys;
  port: number;
}

const TEXT_TYPES = /^(text\/|application\/json)/;
const CARD = /\b(?:\d[ -]?){13,16}\b/;
const EMAIL = /[\w.+-]+@[\w-]+\.[\w.]+/g;

export function inspect(
  type: string,
  bytes: Buffer,
): { verdict: string; rule?: string; sanitised_content?: string } {
  if (!TEXT_TYPES.test(type)) return { verdict: 'PASS' };
  const text = bytes.toString('utf8');
  if (CARD.test(text)) return { verdict: 'BLOCK', rule: 'Credit card numbers' };
  const cleaned = text.replace(EMAIL, '[email removed]');
  if (cleaned !== text)
    return { verdict: 'SANITISE', rule: 'E-mail addresses', sanitised_content: cleaned };
  return { verdict: 'PASS' };
}

export async function startInspection(o: InspectionOptions): Promise<Running> {
  // The app's page sends files across origins.
  return listen(
    o.port,
    withAppCors(async (req, res) => {
      const path = new URL(req.url ?? '/', 'http://localhost').pathname;
      if (path === '/health') return sendJson(res, 200, { status: 'ok' });
      if (path !== '/analyse' || req.method !== 'POST')
        return sendJson(res, 404, { error: 'not found' });
      const token = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
      try {
        await o.keys.verify(token ?? '', 'authenticated');
      } catch {
        return sendJson(res, 401, { error: 'Not authenticated' });
      }
      const raw = await readBody(req, 60 * 1024 * 1024);
      const form = await new Response(new Uint8Array(raw), {
        headers: { 'content-type': String(req.headers['content-type'] ?? '') },
      })
        .formData()
        .catch(() => null);
      const file = form?.get('file');
      if (!file || typeof file === 'string')
        return sendJson(res, 400, { error: 'A file is required in the field "file"' });
      sendJson(res, 200, inspect(file.type, Buffer.from(await file.arrayBuffer())));
    }, 'POST, OPTIONS'),
    'inspection',
  );
}
