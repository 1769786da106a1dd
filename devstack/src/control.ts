// The devstack's own control endpoint (loopback only): health of the stack
// and the faults of its services.
//   GET    /health
//   GET    /faults
//   POST   /faults            {"service": "data-plane", "mode": "status", "status": 503, "retryAfter": 2, "count": 3}
//                             optionally only for some requests: "method": "POST", "path": "/rest/v1/desktop_messages"
//   DELETE /faults[/service]
//   GET    /auto-sign-in      {"email": "mia.member@acme.example" | null}
//   PUT    /auto-sign-in      {"email": …}   who the next sign-in signs in without its page
//   GET    /token-lifetime    {"seconds": 3600}
//   PUT    /token-lifetime    {"seconds": 20}   how long access tokens issued from now on last
//   GET    /requests          the AI requests the gateway and the data plane received (last 200)
//   DELETE /requests
//   POST   /notifications     {"account": "acme", "body": "…", "type": "warning", "link": "…",
//                              "user": "mia.member@acme.example", "expiresInMinutes": 60}
//                             stores a notification as the backend's own services would
//   PUT    /update-offer      {"path": "/path/to/program", "version": "1.9.8"}   what the update
//                             server offers ({"path": null} offers nothing)
//   POST   /demo-link         {"code": "27FR-792C-J6WA-PNWB-VEDQ"}   the code typed on a demo
//                             desktop: it links the new device of its user that shows the code

import type { IncomingMessage } from 'node:http';

import { faults, type Fault, type FaultMode } from './faults';
import { readBody } from './backend/rest';
import { requests } from './requests';
import { listen, sendJson, type Running } from './server';

const MODES: FaultMode[] = ['status', 'hang', 'drop', 'cut', 'down'];

export interface ServiceStatus {
  name: string;
  url: string;
}

export interface NewNotification {
  /** The account's slug. */
  account: string;
  body: string;
  type?: string;
  link?: string | null;
  /** Addressed to this user (by e-mail address); account-wide without. */
  user?: string | null;
  expiresInMinutes?: number;
}

/** What the control endpoint can do to the rest of the stack. */
export interface ControlHooks {
  autoSignIn?: AutoSignIn;
  /** Seconds an access token issued from now on lasts. */
  tokenLifetime?: { get(): number; set(seconds: number): void };
  /** Stores a notification; resolves to its id, or rejects with a reason. */
  addNotification?(n: NewNotification): Promise<string>;
  offerUpdate?(path: string | null, version: string | null): void;
  /** A demo desktop links its user's waiting device with this code; false when none shows it. */
  demoLink?(code: string): Promise<boolean>;
}

/** Who the sign-in page signs in without asking (null: the page asks). */
export interface AutoSignIn {
  get(): string | null;
  set(email: string | null): void;
}

const LOOPBACK_HOST = /^(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;
const LOOPBACK_ORIGIN = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;

/** Why a request does not come from a local tool, or null when it does. */
export function foreignRequest(req: IncomingMessage): string | null {
  if (!LOOPBACK_HOST.test(req.headers.host ?? ''))
    return 'the control endpoint answers loopback names only';
  const origin = req.headers.origin;
  if (origin !== undefined && !LOOPBACK_ORIGIN.test(origin))
    return 'the control endpoint refuses requests from web pages';
  if (req.headers['sec-fetch-site'] === 'cross-site')
    return 'the control endpoint refuses requests from web pages';
  return null;
}

async function jsonBody(req: IncomingMessage): Promise<Record<string, unknown> | null> {
  try {
    const body: unknown = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8'));
    return body && typeof body === 'object' && !Array.isArray(body)
      ? (body as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

const optionalText = (v: unknown) => v === undefined || v === null || typeof v === 'string';

export async function startControl(
  port: number,
  services: () => ServiceStatus[],
  hooks: ControlHooks = {},
): Promise<Running> {
  const { autoSignIn } = hooks;
  return listen(port, async (req, res) => {
    // Only local tools may drive the stack: a web page (another site, or a
    // name rebound to this address) must not set faults or sign people in.
    const refusal = foreignRequest(req);
    if (refusal) return sendJson(res, 403, { error: refusal });
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (req.method === 'GET' && path === '/health') {
      sendJson(res, 200, { status: 'ok', services: services() });
      return;
    }
    if (req.method === 'GET' && path === '/faults') return sendJson(res, 200, faults.list());
    if (path === '/requests') {
      if (req.method === 'GET') return sendJson(res, 200, requests.list());
      if (req.method === 'DELETE') {
        requests.clear();
        return sendJson(res, 200, []);
      }
    }
    if (req.method === 'POST' && path === '/faults') {
      let body: Partial<Fault> & { service?: unknown };
      try {
        body = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8')) as typeof body;
      } catch {
        return sendJson(res, 400, { error: 'the body is not JSON' });
      }
      // "realtime": the backend's realtime sockets alone.
      const known = [...services().map((s) => s.name), 'realtime'];
      if (typeof body.service !== 'string' || !known.includes(body.service)) {
        return sendJson(res, 400, { error: `service must be one of: ${known.join(', ')}` });
      }
      if (!MODES.includes(body.mode as FaultMode))
        return sendJson(res, 400, { error: `mode must be one of: ${MODES.join(', ')}` });
      const fault: Fault = { mode: body.mode as FaultMode };
      if (typeof body.status === 'number') fault.status = body.status;
      if (typeof body.retryAfter === 'number') fault.retryAfter = body.retryAfter;
      if (typeof body.count === 'number' && body.count > 0) fault.count = body.count;
      if (typeof body.method === 'string' && body.method) fault.method = body.method;
      if (typeof body.path === 'string' && body.path.startsWith('/')) fault.path = body.path;
      await faults.set(body.service, fault);
      return sendJson(res, 200, faults.list());
    }
    if (req.method === 'DELETE' && (path === '/faults' || path.startsWith('/faults/'))) {
      await faults.clear(
        path.length > '/faults/'.length
          ? decodeURIComponent(path.slice('/faults/'.length))
          : undefined,
      );
      return sendJson(res, 200, faults.list());
    }
    if (hooks.tokenLifetime && path === '/token-lifetime') {
      const lifetime = hooks.tokenLifetime;
      if (req.method === 'GET') return sendJson(res, 200, { seconds: lifetime.get() });
      if (req.method === 'PUT') {
        let body: { seconds?: unknown };
        try {
          body = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8')) as typeof body;
        } catch {
          return sendJson(res, 400, { error: 'the body is not JSON' });
        }
        const seconds = body.seconds;
        if (typeof seconds !== 'number' || !Number.isInteger(seconds) || seconds < 1) {
          return sendJson(res, 400, { error: 'seconds must be a whole number of at least 1' });
        }
        lifetime.set(seconds);
        return sendJson(res, 200, { seconds: lifetime.get() });
      }
    }
    if (autoSignIn && path === '/auto-sign-in') {
      if (req.method === 'GET') return sendJson(res, 200, { email: autoSignIn.get() });
      if (req.method === 'PUT') {
        let body: { email?: unknown };
        try {
          body = JSON.parse((await readBody(req, 64 * 1024)).toString('utf8')) as typeof body;
        } catch {
          return sendJson(res, 400, { error: 'the body is not JSON' });
        }
        if (body.email !== null && (typeof body.email !== 'string' || !body.email.includes('@'))) {
          return sendJson(res, 400, { error: 'email must be an address or null' });
        }
        autoSignIn.set(body.email);
        return sendJson(res, 200, { email: autoSignIn.get() });
      }
    }
    if (hooks.addNotification && req.method === 'POST' && path === '/notifications') {
      const b = await jsonBody(req);
      if (!b) return sendJson(res, 400, { error: 'the body is not a JSON object' });
      if (typeof b.account !== 'string' || typeof b.body !== 'string' || !b.body) {
        return sendJson(res, 400, { error: 'account (a slug) and body are required' });
      }
      if (!optionalText(b.type) || !optionalText(b.link) || !optionalText(b.user)) {
        return sendJson(res, 400, { error: 'type, link and user must be texts' });
      }
      if (b.expiresInMinutes !== undefined && typeof b.expiresInMinutes !== 'number') {
        return sendJson(res, 400, { error: 'expiresInMinutes must be a number' });
      }
      try {
        const id = await hooks.addNotification(b as unknown as NewNotification);
        return sendJson(res, 201, { id });
      } catch (e) {
        return sendJson(res, 400, { error: e instanceof Error ? e.message : String(e) });
      }
    }
    if (hooks.offerUpdate && req.method === 'PUT' && path === '/update-offer') {
      const b = await jsonBody(req);
      if (!b || !optionalText(b.path) || !optionalText(b.version)) {
        return sendJson(res, 400, { error: 'path and version must be texts or null' });
      }
      try {
        hooks.offerUpdate((b.path as string | null) ?? null, (b.version as string | null) ?? null);
      } catch (e) {
        return sendJson(res, 400, { error: e instanceof Error ? e.message : String(e) });
      }
      return sendJson(res, 200, { path: b.path ?? null, version: b.version ?? null });
    }
    if (hooks.demoLink && req.method === 'POST' && path === '/demo-link') {
      const b = await jsonBody(req);
      if (!b || typeof b.code !== 'string')
        return sendJson(res, 400, { error: 'code must be a text' });
      if (!(await hooks.demoLink(b.code))) {
        return sendJson(res, 404, { error: 'no waiting device of a demo user shows this code' });
      }
      return sendJson(res, 200, { linked: true });
    }
    sendJson(res, 404, { error: 'not found' });
  });
}
