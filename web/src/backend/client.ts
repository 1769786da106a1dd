// The backend client: one Supabase client for the backend's address and
// public key, rebuilt whenever the access token changes. Every caller goes
// through backend(), so a rebuilt client takes effect at the next call.
//
// The library's own session handling is off: the sign-in service owns the
// tokens. A realtime channel stays on the connection of the client that
// opened it; when the client is rebuilt, the new token is handed to those
// earlier connections too, so their channels keep working after a refresh.

import { createClient, type SupabaseClient } from '@supabase/supabase-js';

import { buildConfig } from '../config';

type Factory = (url: string, key: string, token: string | null) => SupabaseClient;

const defaultFactory: Factory = (url, key, token) => {
  const client = createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: token ? { headers: { Authorization: `Bearer ${token}` } } : {},
  });
  // Channels joined on this client carry the user's token.
  if (token) void client.realtime.setAuth(token);
  return client;
};

let factory: Factory = defaultFactory;
let current: SupabaseClient | null = null;
let currentToken: string | null = null;
// Earlier clients whose realtime connection may still carry channels.
let earlier: SupabaseClient[] = [];

export function backend(): SupabaseClient {
  if (!current) {
    current = factory(buildConfig.backend_url, buildConfig.backend_anon_key, currentToken);
  }
  return current;
}

/** Rebuilds the client for `token` (null when signed out). */
export function setBackendAccessToken(token: string | null): void {
  if (token === currentToken && current) return;
  currentToken = token;
  const previous = current;
  current = factory(buildConfig.backend_url, buildConfig.backend_anon_key, token);
  if (previous) earlier.push(previous);
  earlier = earlier.filter((client) => client.getChannels().length > 0);
  for (const client of earlier) {
    // Channels opened on an earlier client keep its connection; give it the
    // new token so the server keeps accepting them.
    void client.realtime.setAuth(token);
  }
}

/**
 * The state of the realtime connection that carries the channels: after a
 * token refresh they stay on an earlier client's connection, so the newest
 * client (which may never have connected) is asked only when no client
 * carries any. Across several, the worst: "open" only when all are.
 */
export function realtimeConnectionState(): string {
  const carrying = [...earlier, ...(current ? [current] : [])].filter(
    (client) => client.getChannels().length > 0,
  );
  if (!carrying.length) return backend().realtime.connectionState();
  const states = carrying.map((client) => client.realtime.connectionState());
  if (states.every((s) => s === 'open')) return 'open';
  return states.includes('connecting') ? 'connecting' : 'closed';
}

export function backendAccessToken(): string | null {
  return currentToken;
}

/** Tests replace the factory; null restores the real one. */
export function setBackendFactory(next: Factory | null): void {
  factory = next ?? defaultFactory;
  current = null;
  earlier = [];
  currentToken = null;
}

/** A refusal or failure the backend answered with: its message and, where it sent one, its code. */
export class BackendError extends Error {
  override readonly name = 'BackendError';
  constructor(
    message: string,
    readonly code: string | null = null,
  ) {
    super(message);
  }
}

/**
 * The codes with which the backend refuses the session's token itself
 * (revoked, expired beyond renewal, or signed with another key).
 */
const SESSION_REFUSED = new Set(['PGRST301', 'PGRST302', '401', 'PT401']);

/** Whether an error (or a backend answer's error) is the backend refusing the session. */
export function refusesSession(error: unknown): boolean {
  const code =
    error instanceof BackendError
      ? error.code
      : error && typeof error === 'object' && 'code' in error
        ? String((error as { code: unknown }).code)
        : null;
  return code !== null && SESSION_REFUSED.has(code);
}

/** Throws a backend answer's error so callers can `await` writes plainly. */
export function throwIfError(error: { message: string; code?: string } | null): void {
  if (error) throw new BackendError(error.message, error.code ? String(error.code) : null);
}
