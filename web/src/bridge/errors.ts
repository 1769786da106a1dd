// The one error every native command rejects with. The native core answers
// a failed call with {kind, message, detail?, status?, retryable?,
// retry_after?}: `message` is a sentence a person can read, `kind` names the
// failure for code that handles one case, `retryable` says whether the same
// call may succeed later and `retry_after` (seconds) when the server said.

export class BridgeError extends Error {
  override readonly name = 'BridgeError';
  readonly kind: string;
  readonly detail: unknown;
  readonly status: number | undefined;
  readonly code: string | undefined;
  readonly retryable: boolean;
  /** How long the server asked to wait before trying again, when it did. */
  readonly retryAfterMs: number | undefined;

  constructor(wire: {
    kind: string;
    message: string;
    detail?: unknown;
    status?: number;
    code?: string;
    retryable?: boolean;
    retry_after?: number;
  }) {
    super(wire.message);
    this.kind = wire.kind;
    this.detail = wire.detail;
    this.status = wire.status;
    this.code = wire.code;
    this.retryable = wire.retryable === true;
    this.retryAfterMs =
      typeof wire.retry_after === 'number' && wire.retry_after >= 0
        ? wire.retry_after * 1000
        : undefined;
  }

  /** The error of a failed call as it came over the bridge (older shapes included). */
  static from(value: unknown): BridgeError {
    if (value instanceof BridgeError) return value;
    if (typeof value === 'string') return new BridgeError({ kind: 'command', message: value });
    if (value && typeof value === 'object') {
      const o = value as Record<string, unknown>;
      const kind = typeof o.kind === 'string' && o.kind ? o.kind : 'command';
      const message =
        typeof o.message === 'string' && o.message
          ? o.message
          : typeof o.detail === 'string' && o.detail
            ? o.detail
            : `The command failed (${kind})`;
      return new BridgeError({
        kind,
        message,
        detail: o.detail,
        status: typeof o.status === 'number' ? o.status : undefined,
        code: typeof o.code === 'string' ? o.code : undefined,
        retryable: o.retryable === true,
        retry_after: typeof o.retry_after === 'number' ? o.retry_after : undefined,
      });
    }
    return new BridgeError({ kind: 'command', message: String(value) });
  }
}
