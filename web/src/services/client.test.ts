// @vitest-environment node
// The service client against a real HTTP server on loopback.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { createServiceClient, ServiceError, type ServiceRequest } from './client';

type Handler = (req: IncomingMessage, res: ServerResponse, body: string) => void;
const routes = new Map<string, Handler>();
let server: Server;
let base = '';
const sockets = new Set<import('node:net').Socket>();

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c: Buffer) => (body += c.toString()));
    req.on('end', () => {
      const route = routes.get(new URL(req.url ?? '/', 'http://x').pathname);
      if (route) route(req, res, body);
      else res.writeHead(404).end();
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/svc`;
});

afterAll(async () => {
  for (const s of sockets) s.destroy();
  await new Promise((r) => server.close(r));
});

function client(token: string | null = 'tok-1') {
  return createServiceClient({
    name: 'Web service',
    baseUrl: () => base,
    getAccessToken: async () => token,
    defaultTimeoutMs: 2_000,
  });
}

async function failure(p: Promise<unknown>): Promise<ServiceError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(ServiceError);
    return e as ServiceError;
  }
  throw new Error('the call succeeded');
}

routes.set('/svc/echo', (req, res, body) => {
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(
    JSON.stringify({
      method: req.method,
      url: req.url,
      authorization: req.headers.authorization ?? null,
      account: req.headers['x-account-id'] ?? null,
      type: req.headers['content-type'] ?? null,
      body,
    }),
  );
});
routes.set('/svc/fail', (_req, res) => res.writeHead(500).end('database down'));
routes.set('/svc/hang', () => undefined);
routes.set('/svc/stall', (_req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.write('{"partial":');
});
routes.set('/svc/html', (_req, res) =>
  res.writeHead(200, { 'Content-Type': 'text/html' }).end('<html>login</html>'),
);
routes.set('/svc/empty', (_req, res) => res.writeHead(204).end());
routes.set('/svc/drop', (req) => req.socket.destroy());

describe('service client', () => {
  it('sends the bearer token, the account and JSON or multipart bodies', async () => {
    const json = await client().request<Record<string, string>>({
      method: 'POST',
      path: '/echo',
      query: { q: 'a b', skip: undefined },
      accountId: 'acc-1',
      json: { hello: 'wörld' },
    });
    expect(json).toMatchObject({
      method: 'POST',
      url: '/svc/echo?q=a+b',
      authorization: 'Bearer tok-1',
      account: 'acc-1',
      type: 'application/json',
      body: JSON.stringify({ hello: 'wörld' }),
    });
    const form = new FormData();
    form.set('file', new Blob(['abc'], { type: 'text/plain' }), 'a.txt');
    const multipart = await client().request<Record<string, string>>({
      method: 'POST',
      path: '/echo',
      form,
    });
    expect(multipart.type).toMatch(/^multipart\/form-data; boundary=/);
    expect(multipart.body).toContain('filename="a.txt"');
    const anonymous = await client(null).request<Record<string, string>>({
      path: '/echo',
      anonymous: true,
    });
    expect(anonymous.authorization).toBeNull();
  });

  const cases: [string, ServiceRequest, string, string][] = [
    ['a 500', { path: '/fail' }, 'status', 'Web service returned 500'],
    [
      'a 500 in the caller’s words',
      { path: '/fail', errors: { status: (s, body) => `Session revoke failed: ${s} (${body})` } },
      'status',
      'Session revoke failed: 500 (database down)',
    ],
    [
      'no answer',
      { path: '/hang', timeoutMs: 150 },
      'timeout',
      'Web service did not answer within 0.15 s',
    ],
    [
      'an answer that stalls mid-body',
      { path: '/stall', timeoutMs: 150, errors: { timeout: () => 'Request timed out' } },
      'timeout',
      'Request timed out',
    ],
    [
      'a page that is not JSON',
      { path: '/html' },
      'parse',
      'Web service sent an answer that could not be read',
    ],
    [
      'a dropped connection',
      { path: '/drop' },
      'network',
      'Web service is unreachable: fetch failed',
    ],
  ];
  it.each(cases)('turns %s into its text', async (_name, req, kind, message) => {
    const e = await failure(client().request(req));
    expect([e.kind, e.message]).toEqual([kind, message]);
  });

  it('refuses to send without a token and reads an empty answer as null', async () => {
    const e = await failure(client(null).request({ path: '/echo' }));
    expect([e.kind, e.message]).toEqual(['auth', 'Not authenticated']);
    expect(await client().request({ path: '/empty' })).toBeNull();
  });

  it('never puts the token into an error text', async () => {
    const secret = 'tok-secret-123';
    for (const path of ['/fail', '/html', '/drop']) {
      const e = await failure(client(secret).request({ path }));
      expect(e.message).not.toContain(secret);
    }
  });
});
