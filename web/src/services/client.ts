// The client of the organisation's HTTP services (the web service, the MCP
// tool hub, the inspection gateway). Every call takes the bearer token right
// before it is sent and keeps it no longer than the call, is bounded in
// time, and fails with a `ServiceError` whose message is the text the
// calling feature shows; the token never appears in one.

export type ServiceErrorKind = 'auth' | 'status' | 'timeout' | 'network' | 'parse';

export class ServiceError extends Error {
  constructor(
    readonly kind: ServiceErrorKind,
    message: string,
    /** The HTTP status, for 'status' (and 'parse', when known). */
    readonly status?: number,
    /** The answer's body text, for 'status'. */
    readonly body?: string,
  ) {
    super(message);
    this.name = 'ServiceError';
  }
}

/** How each kind of failure reads; the defaults name the service. */
export interface ErrorTexts {
  /** No access token: the call is not sent. */
  auth?: string;
  /** A non-2xx answer. */
  status?(status: number, body: string): string;
  /** No answer within the time limit. */
  timeout?(seconds: number): string;
  /** The request could not be sent or the connection broke. */
  network?(message: string): string;
  /** A 2xx answer whose body is not the JSON expected. */
  parse?: string;
}

export interface ServiceRequest {
  method?: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  /** Path below the service's base URL, starting with "/". */
  path: string;
  query?: Record<string, string | number | boolean | undefined>;
  /** A JSON body (sent with Content-Type application/json). */
  json?: unknown;
  /** A multipart body; the browser sets its boundary. */
  form?: FormData;
  /** Sent as "X-Account-Id" when given. */
  accountId?: string;
  headers?: Record<string, string>;
  /** Whole-call limit in milliseconds; the client's default otherwise. */
  timeoutMs?: number;
  /** Send without a bearer token (for example a health probe). */
  anonymous?: boolean;
  /** How the answer is read: JSON (default; an empty body is null), text, or not at all. */
  expect?: 'json' | 'text' | 'none';
  errors?: ErrorTexts;
  signal?: AbortSignal;
}

export interface ServiceClientOptions {
  /** The service's name in default error texts ("Web service"). */
  name: string;
  baseUrl: () => string;
  getAccessToken: () => Promise<string | null>;
  defaultTimeoutMs?: number;
  fetch?: typeof fetch;
}

export interface ServiceClient {
  readonly name: string;
  request<T = unknown>(req: ServiceRequest): Promise<T>;
}

export const DEFAULT_TIMEOUT_MS = 30_000;

function url(base: string, req: ServiceRequest): string {
  const u = new URL(base.replace(/\/+$/, '') + req.path);
  for (const [k, v] of Object.entries(req.query ?? {})) {
    if (v !== undefined) u.searchParams.set(k, String(v));
  }
  return u.toString();
}

export function createServiceClient(options: ServiceClientOptions): ServiceClient {
  const { name } = options;
  const defaults: Required<ErrorTexts> = {
    auth: 'Not authenticated',
    status: (status) => `${name} returned ${status}`,
    timeout: (seconds) => `${name} did not answer within ${seconds} s`,
    network: (message) => `${name} is unreachable: ${message}`,
    parse: `${name} sent an answer that could not be read`,
  };

  return {
    name,
    async request<T>(req: ServiceRequest): Promise<T> {
      const texts = { ...defaults, ...req.errors };
      const headers: Record<string, string> = { Accept: 'application/json', ...req.headers };
      if (!req.anonymous) {
        const token = await options.getAccessToken();
        if (!token) throw new ServiceError('auth', texts.auth);
        headers.Authorization = `Bearer ${token}`;
      }
      if (req.accountId) headers['X-Account-Id'] = req.accountId;
      let body: BodyInit | undefined;
      if (req.form) body = req.form;
      else if (req.json !== undefined) {
        headers['Content-Type'] = 'application/json';
        body = JSON.stringify(req.json);
      }

      const limitMs = req.timeoutMs ?? options.defaultTimeoutMs ?? DEFAULT_TIMEOUT_MS;
      const controller = new AbortController();
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, limitMs);
      const onOuterAbort = () => controller.abort();
      req.signal?.addEventListener('abort', onOuterAbort);
      const fail = (e: unknown): never => {
        if (e instanceof ServiceError) throw e;
        if (timedOut) throw new ServiceError('timeout', texts.timeout(limitMs / 1000));
        if (req.signal?.aborted) throw e;
        throw new ServiceError(
          'network',
          texts.network(e instanceof Error ? e.message : String(e)),
        );
      };

      try {
        let res: Response;
        try {
          res = await (options.fetch ?? fetch)(url(options.baseUrl(), req), {
            method: req.method ?? 'GET',
            headers,
            body,
            signal: controller.signal,
          });
        } catch (e) {
          return fail(e);
        }
        // The body is read under the same limit: a server that stalls
        // mid-answer times out too.
        let text: string;
        try {
          text = req.expect === 'none' ? '' : await res.text();
        } catch (e) {
          return fail(e);
        }
        if (!res.ok)
          throw new ServiceError('status', texts.status(res.status, text), res.status, text);
        if (req.expect === 'none') return undefined as T;
        if (req.expect === 'text') return text as T;
        if (!text.trim()) return null as T;
        try {
          return JSON.parse(text) as T;
        } catch {
          throw new ServiceError('parse', texts.parse, res.status);
        }
      } finally {
        clearTimeout(timer);
        req.signal?.removeEventListener('abort', onOuterAbort);
      }
    },
  };
}
