import { log } from '../bridge/desktop';

// One readable text for any failure the client meets: a JavaScript Error
// (a native command's BridgeError among them: its message is written for
// people), a backend error ({message, code}), or a stray value.

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    const o = e as Record<string, unknown>;
    const text =
      typeof o.message === 'string' ? o.message : typeof o.detail === 'string' ? o.detail : null;
    if (text !== null) return typeof o.kind === 'string' && o.kind ? `${o.kind}: ${text}` : text;
    if (typeof o.kind === 'string') return o.kind;
    try {
      return JSON.stringify(e);
    } catch {
      // fall through to the generic text
    }
  }
  return String(e);
}

/**
 * The catch handler of work whose failure the user need not see (a
 * best-effort clean-up, a status read that a later event repeats): the
 * failure is not swallowed but logged, with what failed.
 */
export function logFailure(what: string): (e: unknown) => void {
  return (e) => log('warn', `${what}: ${errorText(e)}`);
}
