// The MCP tool hub: JSON-RPC 2.0 over HTTP ("tools/list", "tools/call"), its
// health probe, and what the client makes of a tool's result: the content,
// the taint verdict of the compliance inspection and any checkpoint.

import { buildConfig } from '../config';
import { mcpHub, ServiceError } from '.';
import type { ServiceClient } from '.';

export type TaintVerdict = 'PASS' | 'WARN' | 'SANITISE' | 'BLOCK';

export interface Tool {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  namespace: string;
  requiredRole: string | null;
}

export interface ContentItem {
  type?: string;
  text?: string;
  [key: string]: unknown;
}

export interface ToolResult {
  content: ContentItem[];
  isError: boolean;
  taintVerdict?: string;
  taintCategory?: string;
  taintMessage?: string;
  checkpointId?: string;
  checkpointPending: boolean;
}

const LIST_LIMIT_MS = 15_000;
const CALL_LIMIT_MS = 60_000;
const HEALTH_LIMIT_MS = 5_000;

// One counter for every hub request of the process.
let nextRequestId = 1;

async function rpc<T>(
  method: 'tools/list' | 'tools/call',
  params: unknown,
  accountId: string,
  timeoutMs: number,
  client: ServiceClient = mcpHub,
): Promise<T> {
  const answer = await client.request<{ result?: T; error?: { message?: string } } | null>({
    method: 'POST',
    path: '/mcp',
    json: { jsonrpc: '2.0', id: nextRequestId++, method, params },
    accountId,
    timeoutMs,
    errors: { status: (status) => `MCP Hub returned ${status}` },
  });
  if (answer?.error) throw new Error(answer.error.message || `${method} failed`);
  return answer?.result as T;
}

function toTool(raw: Record<string, unknown>): Tool {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    name: text(raw.name),
    description: text(raw.description),
    inputSchema:
      raw.inputSchema && typeof raw.inputSchema === 'object'
        ? (raw.inputSchema as Record<string, unknown>)
        : {},
    namespace: text(raw.namespace),
    requiredRole: typeof raw.requiredRole === 'string' ? raw.requiredRole : null,
  };
}

export async function listTools(accountId: string, client?: ServiceClient): Promise<Tool[]> {
  const result = await rpc<{ tools?: unknown }>('tools/list', {}, accountId, LIST_LIMIT_MS, client);
  const tools = Array.isArray(result?.tools) ? result.tools : [];
  return tools.map((t) => toTool((t ?? {}) as Record<string, unknown>));
}

export function toToolResult(raw: unknown): ToolResult {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const meta = (r._meta && typeof r._meta === 'object' ? r._meta : {}) as Record<string, unknown>;
  const text = (v: unknown) => (v === undefined || v === null ? undefined : String(v));
  return {
    content: Array.isArray(r.content) ? (r.content as ContentItem[]) : [],
    isError: r.isError === true,
    taintVerdict: text(meta.taint_verdict),
    taintCategory: text(meta.taint_category),
    taintMessage: text(meta.taint_message),
    checkpointId: text(meta.checkpoint_id),
    checkpointPending: meta.checkpoint_pending === true,
  };
}

/**
 * Who a call is made by, for the hub's record: the assistant while it
 * answers in a chat (a manual call says nothing), and the approved
 * checkpoint a held call runs under.
 */
export interface CallMeta {
  initiator: 'assistant';
  chatId: string;
  checkpointId?: string;
}

export async function callTool(
  accountId: string | null,
  name: string,
  args: unknown,
  client?: ServiceClient,
  meta?: CallMeta,
): Promise<ToolResult> {
  if (!accountId) throw new Error('No account selected');
  const params = meta
    ? {
        name,
        arguments: args,
        _meta: {
          initiator: meta.initiator,
          chat_id: meta.chatId,
          ...(meta.checkpointId ? { checkpoint_id: meta.checkpointId } : {}),
        },
      }
    : { name, arguments: args };
  const result = await rpc<unknown>('tools/call', params, accountId, CALL_LIMIT_MS, client);
  return toToolResult(result);
}

/** True for a 2xx answer of the health endpoint within 5 seconds. */
export async function probeHealth(client: ServiceClient = mcpHub): Promise<boolean> {
  try {
    await client.request({
      path: '/health',
      anonymous: true,
      expect: 'none',
      timeoutMs: HEALTH_LIMIT_MS,
    });
    return true;
  } catch (e) {
    if (e instanceof ServiceError && e.kind === 'status') {
      console.warn(`[mcp-health] Probe returned non-OK status: ${e.status}`);
    } else {
      console.warn('[mcp-health] Probe failed:', e instanceof Error ? e.message : String(e));
    }
    return false;
  }
}

/** The hub's host name, for the view's "unavailable" text. */
export function hubHost(): string {
  try {
    return new URL(buildConfig.mcp_hub_url).hostname;
  } catch {
    return buildConfig.mcp_hub_url;
  }
}

/**
 * A "/tool" command: the tool's name and its arguments (the rest as JSON
 * when it parses, else {input: rest}; none: {}). Null for any other text.
 */
export function parseToolCommand(text: string): { name: string; args: unknown } | null {
  const m = /^\/tool\s+(\S+)\s*([\s\S]*)$/.exec(text.trim());
  if (!m) return null;
  const rest = m[2]!;
  if (!rest.trim()) return { name: m[1]!, args: {} };
  try {
    return { name: m[1]!, args: JSON.parse(rest) as unknown };
  } catch {
    return { name: m[1]!, args: { input: rest.trim() } };
  }
}

const SECRET_KEYS = new Set([
  'token',
  'password',
  'secret',
  'api_key',
  'apikey',
  'authorization',
  'credentials',
]);
export const MASK = '••••••';

/** The arguments with every secret-named key's value hidden, at any depth, arrays included. */
export function maskArguments(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskArguments);
  if (!value || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.entries(value as Record<string, unknown>).map(([k, v]) => [
      k,
      SECRET_KEYS.has(k.toLowerCase()) ? MASK : maskArguments(v),
    ]),
  );
}

/** A tool anyone in the account may run ("member"/"user" or no role named). */
export function toolAllowed(tool: Tool): boolean {
  return !tool.requiredRole || tool.requiredRole === 'member' || tool.requiredRole === 'user';
}
