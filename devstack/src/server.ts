// A small HTTP server helper shared by every stand-in service.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';

import { faults } from './faults';

export type Handler = (req: IncomingMessage, res: ServerResponse) => void | Promise<void>;

export interface Running {
  server: Server;
  port: number;
  url: string;
  close(): Promise<void>;
}

export function sendJson(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(text),
  });
  res.end(text);
}

/**
 * Listens on 127.0.0.1 only; port 0 picks a free one. A named service obeys
 * the faults set for that name (see faults.ts).
 */
export async function listen(port: number, handler: Handler, name?: string): Promise<Running> {
  const server = createServer((req, res) => {
    const fault = name
      ? faults.take(name, req.method ?? 'GET', new URL(req.url ?? '/', 'http://x').pathname)
      : null;
    if (fault?.mode === 'status') {
      const status = fault.status ?? 503;
      if (fault.retryAfter !== undefined) res.setHeader('retry-after', String(fault.retryAfter));
      sendJson(res, status, { error: { type: 'fault', message: `fault injected: ${status}` } });
      return;
    }
    if (fault?.mode === 'drop') {
      req.socket.destroy();
      return;
    }
    if (fault?.mode === 'hang') {
      void faults.hang().then(() => req.socket.destroy());
      return;
    }
    if (fault?.mode === 'cut') {
      // Let the answer start, then cut the connection after its first piece.
      const write = res.write.bind(res);
      let pieces = 0;
      res.write = ((chunk: unknown, ...rest: unknown[]) => {
        const ok = (write as (c: unknown, ...r: unknown[]) => boolean)(chunk, ...rest);
        if (++pieces >= 1) setImmediate(() => req.socket.destroy());
        return ok;
      }) as typeof res.write;
      res.end = ((chunk?: unknown) => {
        if (chunk !== undefined && typeof chunk !== 'function') {
          const text = Buffer.from(chunk as string);
          write(text.subarray(0, Math.max(1, Math.floor(text.length / 2))));
        }
        setImmediate(() => req.socket.destroy());
        return res;
      }) as typeof res.end;
    }
    Promise.resolve(handler(req, res)).catch((e: unknown) => {
      // The cause goes to the devstack's log, never to the caller.
      console.error(`devstack: ${name ?? 'service'}: ${req.method} ${req.url}:`, e);
      if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
      else res.destroy();
    });
  });
  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', () => ok());
  });
  const actual = (server.address() as AddressInfo).port;
  // Every open socket, upgraded ones (realtime's WebSockets) included, which
  // closeAllConnections does not know about.
  const sockets = new Set<Socket>();
  server.on('connection', (socket: Socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  if (name) {
    // "down": stop listening (connections are refused) until the fault is cleared.
    faults.onDown(name, async (down) => {
      if (down) {
        const closed = new Promise<void>((ok) => server.close(() => ok()));
        for (const socket of sockets) socket.destroy();
        await closed;
      } else {
        await new Promise<void>((ok, fail) => {
          server.once('error', fail);
          server.listen(actual, '127.0.0.1', () => ok());
        });
      }
    });
  }
  return {
    server,
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        if (!server.listening) return ok();
        server.close(() => ok());
      }),
  };
}

const APP_ORIGINS = [/^app:\/\/localhost$/, /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/];

/**
 * Answers the app's own page (and loopback pages) across origins: adds the
 * CORS headers for those origins and answers preflight requests; `handler`
 * sees every other request.
 */
export function withAppCors(
  handler: Handler,
  methods = 'GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS',
): Handler {
  return async (req, res) => {
    const origin = req.headers.origin;
    if (origin && APP_ORIGINS.some((re) => re.test(origin))) {
      res.setHeader('access-control-allow-origin', origin);
      res.setHeader('vary', 'Origin');
      res.setHeader('access-control-allow-credentials', 'true');
      res.setHeader(
        'access-control-expose-headers',
        'content-range, content-profile, x-client-info',
      );
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'access-control-allow-methods': methods,
        'access-control-allow-headers': String(
          req.headers['access-control-request-headers'] ?? '*',
        ),
        'access-control-max-age': '600',
      });
      res.end();
      return;
    }
    await handler(req, res);
  };
}
