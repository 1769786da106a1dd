// One readable text for any failure the client meets: a JavaScript Error,
// a native command's error object ({kind, message} of the keychain, chat
// and model commands, {kind, detail} of the outbox), a backend error
// ({message, code}) or a dispatcher refusal (a plain string).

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
