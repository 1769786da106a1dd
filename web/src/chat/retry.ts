// Streaming with retries: up to four attempts, 1 s, 2 s and 4 s apart (or
// as long as the server asked, up to a minute), and only for errors that a
// later attempt may not meet again.

import { BridgeError } from '../bridge/errors';

/** Waits before the second, third and fourth attempts. */
export const RETRY_DELAYS_MS = [1000, 2000, 4000] as const;
/** A server that asks for a longer wait than this is not retried. */
export const MAX_RETRY_AFTER_MS = 60_000;

/** The wait before the next attempt, or null when there is none to make. */
export function retryDelay(error: unknown, attemptIndex: number): number | null {
  const base = RETRY_DELAYS_MS[attemptIndex];
  if (base === undefined || !isRetryable(error)) return null;
  const asked = error instanceof BridgeError ? error.retryAfterMs : undefined;
  if (asked === undefined) return base;
  return asked > MAX_RETRY_AFTER_MS ? null : Math.max(base, asked);
}

const NOT_RETRYABLE_CODES = new Set(['CONTENT_BLOCKED', 'MISSING_API_KEY', 'RATE_LIMIT_EXCEEDED']);

/**
 * A native command's error says itself whether a later attempt may succeed
 * (the native core makes the one decision). For anything else: a network
 * failure is retryable; an error is not when its code is a refusal or its
 * HTTP status is 4xx; everything else is.
 */
export function isRetryable(error: unknown): boolean {
  if (error instanceof BridgeError) return error.retryable;
  if (!error || typeof error !== 'object') return true;
  const e = error as { kind?: unknown; code?: unknown; status?: unknown };
  if (e.kind === 'network') return true;
  if (typeof e.code === 'string' && NOT_RETRYABLE_CODES.has(e.code)) return false;
  if (typeof e.status === 'number' && e.status >= 400 && e.status <= 499) return false;
  return true;
}

export interface RetryHooks {
  sleep(ms: number): Promise<void>;
  /** Called before each attempt after the first (the answer starts afresh). */
  onRetry?(attempt: number): void;
  /** True when the user stopped the answer: no further attempt is made. */
  stopped?(): boolean;
}

/** Runs `attempt` until it succeeds, fails for good, or the attempts run out. */
export async function withRetries<T>(attempt: () => Promise<T>, hooks: RetryHooks): Promise<T> {
  for (let i = 0; ; i++) {
    try {
      return await attempt();
    } catch (e) {
      const delay = retryDelay(e, i);
      if (delay === null || hooks.stopped?.()) throw e;
      await hooks.sleep(delay);
      if (hooks.stopped?.()) throw e;
      hooks.onRetry?.(i + 1);
    }
  }
}
