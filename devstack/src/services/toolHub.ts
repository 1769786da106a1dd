// The MCP tool hub: JSON-RPC 2.0 at /mcp with demonstration tools in two
// namespaces. Each result carries the taint verdict of the compliance
// inspection: a search passes (and is blocked when it holds a card number),
// reading a document with addresses in it is sanitised, a customer lookup
// warns, deleting is blocked; sharing a document outside and exporting
// contacts are held for human oversight as checkpoints the backend lists.
//
// Every call is recorded in the account's audit log ("mcp.tool_called"),
// with who made it: the member by hand, or the assistant for the member
// (`params._meta.initiator` "assistant", with the chat). A held call runs
// once its checkpoint is approved: the same call again, naming the
// checkpoint in `params._meta.checkpoint_id`, runs the tool (once).
//
// The hub speaks the plain JSON-RPC requests the app sends (one POST per
// call, no session handshake, JSON answers); the MCP SDK's server transports
// expect an initialised session and event-stream answers, which the app's
// requests do not carry, so the tools are defined here directly.

import { createHash } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';

import type { Database } from '../db';
import type { SigningKeys } from '../backend/keys';
import { readBody } from '../backend/rest';
import { listen, sendJson, withAppCors, type Running } from '../server';

export interface ToolHubOptions {
  db: Database;
  keys: SigningKeys;
  port: number;
}

interface Tool {
  name: string;
  description: string;
  namespace: string;
  requiredRole: string | null;
  inputSchema: Record<string, unknown>;
}

const stringArg = (name: string, description: string) => ({
  type: 'object',
  properties: { [name]: { type: 'string', description } },
  required: [name],
});

export const TOOLS: Tool[] = [
  {
    name: 'files.search',
    namespace: 'files',
    requiredRole: null,
    description: 'Search shared documents by keyword',
    inputSchema: stringArg('query', 'words to look for'),
  },
  {
    name: 'files.read',
    namespace: 'files',
    requiredRole: null,
    description: 'Read a shared document',
    inputSchema: stringArg('path', 'document path'),
  },
  {
    name: 'files.delete',
    namespace: 'files',
    requiredRole: 'owner',
    description: 'Delete a shared document',
    inputSchema: stringArg('path', 'document path'),
  },
  {
    name: 'files.share_external',
    namespace: 'files',
    requiredRole: null,
    description: 'Share a document with someone outside the organisation',
    inputSchema: {
      type: 'object',
      properties: {
        path: { type: 'string', description: 'document path' },
        email: { type: 'string', description: 'who receives it' },
      },
      required: ['path', 'email'],
    },
  },
  {
    name: 'crm.lookup_customer',
    namespace: 'crm',
    requiredRole: null,
    description: 'Look up a customer record',
    inputSchema: stringArg('name', 'customer name'),
  },
  {
    name: 'crm.export_contacts',
    namespace: 'crm',
    requiredRole: 'manager',
    description: 'Export all customer contacts',
    inputSchema: { type: 'object', properties: {} },
  },
];

const DOCUMENTS: Record<string, string> = {
  'launch/plan.md': 'Launch plan: beta on 1 March, general availability on 1 April.',
  'launch/contacts.md': 'Press contact: jane.doe@press.example, phone +44 20 7946 0000.',
};

interface CallMeta {
  initiator: 'user' | 'assistant';
  chatId: string | null;
  checkpointId: string | null;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** Who made a call and for what, from `params._meta`. */
function callMeta(raw: unknown): CallMeta {
  const m = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const id = (v: unknown) => (typeof v === 'string' && UUID.test(v) ? v : null);
  return {
    initiator: m.initiator === 'assistant' ? 'assistant' : 'user',
    chatId: id(m.chat_id),
    checkpointId: id(m.checkpoint_id),
  };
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

/** The arguments as the audit log keeps them: secret-named values hidden, at any depth. */
export function maskSecrets(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskSecrets);
  if (!value || typeof value !== 'object') return value;
  return Object.fromEntries(
    Object.entries(value as Record<string, unknown>).map(([k, v]) => [
      k,
      SECRET_KEYS.has(k.toLowerCase()) ? '••••••' : maskSecrets(v),
    ]),
  );
}

/** A digest of one call (tool and arguments, keys in order) an approval is bound to. */
export function callDigest(name: string, args: Record<string, unknown>): string {
  const canonical = (v: unknown): unknown =>
    Array.isArray(v)
      ? v.map(canonical)
      : v && typeof v === 'object'
        ? Object.fromEntries(
            Object.keys(v)
              .sort()
              .map((k) => [k, canonical((v as Record<string, unknown>)[k])]),
          )
        : v;
  return createHash('sha256')
    .update(JSON.stringify([name, canonical(args)]))
    .digest('hex');
}

export async function startToolHub(o: ToolHubOptions): Promise<Running> {
  const text = (t: string) => [{ type: 'text', text: t }];

  /** What a held call does once a person has approved it. */
  function runApproved(name: string, args: Record<string, unknown>) {
    const done =
      name === 'files.share_external'
        ? `Shared ${String(args.path ?? 'the document')} with ${String(args.email ?? 'the recipient')}.`
        : 'Exported 3 customer contacts to contacts.csv.';
    return { content: text(done), _meta: { taint_verdict: 'PASS' } };
  }

  /** The same held call again, naming its checkpoint: runs it once it is approved. */
  async function resume(
    name: string,
    args: Record<string, unknown>,
    accountId: string,
    userId: string,
    checkpointId: string,
  ) {
    const found = await o.db.query<{
      status: string;
      expired: boolean;
      consumed: boolean;
      digest: string | null;
    }>(
      `select status, expires_at <= now() as expired, consumed_at is not null as consumed,
              taint_context ->> 'call_digest' as digest
       from public.mcp_checkpoints
       where id::text = $1 and account_id::text = $2 and requested_by::text = $3 and tool_name = $4`,
      [checkpointId, accountId, userId, name],
    );
    const c = found.rows[0];
    const refused = (why: string) => ({
      content: text(why),
      isError: true,
      _meta: { taint_verdict: 'PASS' },
    });
    if (!c || c.digest !== callDigest(name, args)) return refused('No checkpoint of this call.');
    if (c.consumed) return refused('This approved call has already run.');
    if (c.status === 'rejected') return refused('The checkpoint was rejected.');
    if (c.status === 'pending' && c.expired) return refused('The checkpoint expired.');
    if (c.status !== 'approved') {
      return {
        content: text('This waits for approval by an administrator.'),
        _meta: { taint_verdict: 'WARN', checkpoint_id: checkpointId, checkpoint_pending: true },
      };
    }
    const taken = await o.db.query(
      'update public.mcp_checkpoints set consumed_at = now() where id::text = $1 and consumed_at is null returning id',
      [checkpointId],
    );
    if (!taken.rows.length) return refused('This approved call has already run.');
    return runApproved(name, args);
  }

  async function call(
    name: string,
    args: Record<string, unknown>,
    accountId: string,
    userId: string,
  ) {
    switch (name) {
      case 'files.search': {
        // A plain-words call ("/tool files.search launch") passes `input`.
        const q = String(args.query ?? args.input ?? '').toLowerCase();
        if (/\b(?:\d[ -]?){13,16}\b/.test(q)) {
          return {
            content: text('Refused.'),
            isError: true,
            _meta: {
              taint_verdict: 'BLOCK',
              taint_category: 'pci',
              taint_message: 'The search holds a payment card number',
            },
          };
        }
        const hits = Object.entries(DOCUMENTS).filter(
          ([p, body]) => p.includes(q) || body.toLowerCase().includes(q),
        );
        return {
          content: text(
            hits.length ? hits.map(([p]) => `- ${p}`).join('\n') : 'No documents found.',
          ),
          _meta: { taint_verdict: 'PASS' },
        };
      }
      case 'files.read': {
        const body = DOCUMENTS[String(args.path ?? '')];
        if (body === undefined)
          return {
            content: text('No such document.'),
            isError: true,
            _meta: { taint_verdict: 'PASS' },
          };
        const masked = body.replace(/[\w.+-]+@[\w-]+\.[\w.]+/g, '[email removed]');
        return masked === body
          ? { content: text(body), _meta: { taint_verdict: 'PASS' } }
          : {
              content: text(masked),
              _meta: {
                taint_verdict: 'SANITISE',
                taint_category: 'pii',
                taint_message: 'E-mail addresses were removed',
              },
            };
      }
      case 'files.delete':
        return {
          content: text('Refused.'),
          isError: true,
          _meta: {
            taint_verdict: 'BLOCK',
            taint_category: 'destructive',
            taint_message: 'Deleting shared documents is not allowed from chat',
          },
        };
      case 'crm.lookup_customer':
        return {
          content: text(
            `${String(args.name ?? 'Customer')}: account manager Mark Manager, renewal due in 30 days.`,
          ),
          _meta: {
            taint_verdict: 'WARN',
            taint_category: 'pii',
            taint_message: 'The result names a person',
          },
        };
      case 'crm.export_contacts':
      case 'files.share_external': {
        const [namespace] = name.split('.');
        const context = {
          ...(name === 'crm.export_contacts'
            ? { verdict: 'WARN', reason: 'exports personal data' }
            : {
                verdict: 'WARN',
                reason: 'a document leaves the organisation',
                path: String(args.path ?? ''),
                recipient: String(args.email ?? ''),
              }),
          // Which call the approval is for (it runs only with the same arguments).
          call_digest: callDigest(name, args),
        };
        const checkpoint = await o.db.query<{ id: string }>(
          `insert into public.mcp_checkpoints (account_id, session_id, agent_id, tool_namespace, tool_name, taint_context, requested_by)
           values ($1, $2, 'desktop-chat', $3, $4, $5::jsonb, $6) returning id`,
          [accountId, `user-${userId}`, namespace, name, JSON.stringify(context), userId],
        );
        return {
          content: text('This waits for approval by an administrator.'),
          _meta: {
            taint_verdict: 'WARN',
            taint_category: name === 'crm.export_contacts' ? 'pii' : 'data-egress',
            checkpoint_id: checkpoint.rows[0]!.id,
            checkpoint_pending: true,
          },
        };
      }
      default:
        return null;
    }
  }

  async function audit(
    accountId: string,
    userId: string,
    tool: Tool,
    args: Record<string, unknown>,
    meta: CallMeta,
    result: { _meta?: Record<string, unknown> } | null,
  ) {
    const by = meta.initiator === 'assistant' ? 'the assistant' : 'a member';
    const verdict = result?._meta?.taint_verdict ?? null;
    await o.db.query(
      `insert into public.audit_logs (account_id, user_id, event_type, resource_type, resource_id, description, metadata)
       values ($1, $2, 'mcp.tool_called', 'mcp_tool', $3, $4, $5::jsonb)`,
      [
        accountId,
        userId,
        tool.name,
        `${tool.name} called by ${by}${verdict ? ` (${String(verdict)})` : ''}`,
        JSON.stringify({
          initiator: meta.initiator,
          namespace: tool.namespace,
          arguments: maskSecrets(args),
          verdict,
          category: result?._meta?.taint_category ?? null,
          checkpoint_id: result?._meta?.checkpoint_id ?? meta.checkpointId ?? null,
          ...(meta.chatId ? { chat_id: meta.chatId } : {}),
        }),
      ],
    );
  }

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    if (path === '/health') return sendJson(res, 200, { status: 'ok' });
    if (path !== '/mcp' || req.method !== 'POST') return sendJson(res, 404, { error: 'not found' });
    const token = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
    let userId: string;
    try {
      userId = String((await o.keys.verify(token ?? '', 'authenticated')).sub);
    } catch {
      return sendJson(res, 401, { error: 'Not authenticated' });
    }
    let rpc: {
      jsonrpc?: unknown;
      id?: unknown;
      method?: unknown;
      params?: { name?: unknown; arguments?: unknown; _meta?: unknown };
    };
    try {
      rpc = JSON.parse((await readBody(req, 1024 * 1024)).toString('utf8')) as typeof rpc;
    } catch {
      return sendJson(res, 200, {
        jsonrpc: '2.0',
        id: null,
        error: { code: -32700, message: 'Parse error' },
      });
    }
    const reply = (result: unknown) =>
      sendJson(res, 200, { jsonrpc: '2.0', id: rpc.id ?? null, result });
    const fail = (code: number, message: string) =>
      sendJson(res, 200, { jsonrpc: '2.0', id: rpc.id ?? null, error: { code, message } });
    const accountId = String(req.headers['x-account-id'] ?? '');
    const member = await o.db.query<{ account_role: string }>(
      'select account_role from public.accounts_memberships where account_id::text = $1 and user_id::text = $2',
      [accountId, userId],
    );
    const role = member.rows[0]?.account_role;
    if (!role) return fail(-32001, 'You are not a member of this account');
    if (rpc.method === 'tools/list') return reply({ tools: TOOLS });
    if (rpc.method === 'tools/call') {
      const name = String(rpc.params?.name ?? '');
      const tool = TOOLS.find((t) => t.name === name);
      if (!tool) return fail(-32602, `Unknown tool ${name}`);
      const rank = ['viewer', 'member', 'manager', 'owner'];
      if (tool.requiredRole && rank.indexOf(role) < rank.indexOf(tool.requiredRole)) {
        return fail(-32003, `${name} needs the ${tool.requiredRole} role`);
      }
      const args =
        rpc.params?.arguments && typeof rpc.params.arguments === 'object'
          ? (rpc.params.arguments as Record<string, unknown>)
          : {};
      const meta = callMeta(rpc.params?._meta);
      const result = meta.checkpointId
        ? await resume(name, args, accountId, userId, meta.checkpointId)
        : await call(name, args, accountId, userId);
      await audit(accountId, userId, tool, args, meta, result);
      return reply(result);
    }
    return fail(-32601, `Method not found: ${String(rpc.method)}`);
  }

  // The app's page calls the hub across origins.
  return listen(o.port, withAppCors(handle, 'GET, POST, OPTIONS'), 'mcp-hub');
}
