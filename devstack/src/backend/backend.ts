// The backend's HTTP server: REST at /rest/v1 (and, as they land, sign-in
// at /auth/v1, realtime and storage). It checks the API key and the bearer
// token of every request and answers the app's own origin across origins.

import type { IncomingMessage } from 'node:http';

import type { JWTPayload } from 'jose';

import type { Database } from '../db';
import { listen, sendJson, withAppCors, type Running } from '../server';
import { AuthService } from './auth';
import type { SigningKeys } from './keys';
import { handleRest, restContext } from './rest';
import { Realtime } from './realtime';
import { sessionRevoked } from './sessions';
import { handleStorage } from './storage';

export interface BackendOptions {
  db: Database;
  keys: SigningKeys;
  anonKey: string;
  port: number;
  /** The sign-in service's public clients and their redirect addresses. */
  clients?: { id: string; redirectUris: string[] }[];
  /** Signs this e-mail address in without the sign-in page. */
  autoSignIn?: () => string | null;
  accessTokenSeconds?: () => number;
}

export interface Backend extends Running {
  keys: SigningKeys;
  auth: AuthService;
  /** Reloads the REST layer's view of the schema (after a migration). */
  reload(): Promise<void>;
}

export async function startBackend(options: BackendOptions): Promise<Backend> {
  let rest = await restContext(options.db);
  const auth = new AuthService({
    db: options.db,
    keys: options.keys,
    issuer: options.keys.issuer,
    clients: options.clients ?? [],
    autoSignIn: options.autoSignIn,
    accessTokenSeconds: options.accessTokenSeconds,
  });

  // The claims of a request's bearer token; a refused token answers 401 with
  // PGRST301, as the client's revocation watcher expects.
  async function claimsOf(req: IncomingMessage): Promise<JWTPayload | null | 'refused'> {
    const auth = req.headers.authorization;
    if (!auth) return null;
    const m = /^Bearer\s+(.+)$/i.exec(auth);
    if (!m) return 'refused';
    const token = m[1]!;
    if (token === options.anonKey) return null;
    try {
      const claims = await options.keys.verify(token, 'authenticated');
      if (await sessionRevoked(options.db, claims)) return 'refused';
      return claims;
    } catch {
      return 'refused';
    }
  }

  const running = await listen(
    options.port,
    withAppCors(async (req, res) => {
      const url = new URL(req.url ?? '/', 'http://localhost');
      if (url.pathname === '/health') {
        sendJson(res, 200, { status: 'ok' });
        return;
      }
      if (url.pathname.startsWith('/auth/v1/') || url.pathname === '/auth/v1') {
        await auth.handle(req, res, url.pathname.slice('/auth/v1'.length), url.searchParams);
        return;
      }
      if (url.pathname.startsWith('/rest/v1') || url.pathname.startsWith('/storage/v1')) {
        if (req.headers.apikey !== options.anonKey) {
          sendJson(res, 401, {
            message: 'Invalid API key',
            hint: 'Double check your Supabase `anon` or `service_role` API key.',
          });
          return;
        }
        const claims = await claimsOf(req);
        if (claims === 'refused') {
          sendJson(res, 401, {
            code: 'PGRST301',
            details: null,
            hint: null,
            message: 'JWT could not be verified or the session was revoked',
          });
          return;
        }
        if (url.pathname.startsWith('/storage/v1')) {
          await handleStorage(
            options.db,
            req,
            res,
            url.pathname.slice('/storage/v1'.length),
            claims,
          );
        } else {
          await handleRest(
            rest,
            req,
            res,
            url.pathname.slice('/rest/v1'.length),
            url.searchParams,
            claims,
          );
        }
        return;
      }
      sendJson(res, 404, { message: 'not found' });
    }),
    'backend',
  );

  const realtime = new Realtime({
    db: options.db,
    keys: options.keys,
    anonKey: options.anonKey,
    catalog: () => rest.catalog,
  });
  await realtime.start(running.server);

  return {
    ...running,
    async close() {
      await realtime.close();
      await running.close();
    },
    keys: options.keys,
    auth,
    async reload() {
      rest = await restContext(options.db);
    },
  };
}
