// The MCP tool hub: JSON-RPC 2.0 at /mcp with demonstration tools in two
// namespaces. Each result carries the taint verdict of the compliance
// inspection: a search passes (and is blocked when it holds a card number),
// reading a document with addresses in it is sanitised, a customer lookup
// warns, deleting is blocked; sharing a document outside and exporting
// contacts are held for human oversight as checkpoints the backend lists.
//
// The hub speaks the plain JSON-RPC requests the app sends (one POST per
// call, no session handshake, JSON answers); the MCP SDK's server transports
// expect an initialised session and event-stream answers, which the app's
// requests do not carry, so the tools are defined here directly.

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

export async function startToolHub(o: ToolHubOptions): Promise<Running> {
  async function call(
    name: string,
    args: Record<string, unknown>,
    accountId: string,
    userId: string,
  ) {
    const text = (t: string) => [{ type: 'text', text: t }];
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
        const context =
          name === 'crm.export_contacts'
            ? { verdict: 'WARN', reason: 'exports personal data' }
            : {
                verdict: 'WARN',
                reason: 'a document leaves the organisation',
                path: String(args.path ?? ''),
                recipient: String(args.email ?? ''),
              };
        const checkpoint = await o.db.query<{ id: string }>(
          `insert into public.mcp_checkpoints (account_id, session_id, agent_id, tool_namespace, tool_name, taint_context)
           values ($1, $2, 'desktop-chat', $3, $4, $5::jsonb) returning id`,
          [accountId, `user-${userId}`, namespace, name, JSON.stringify(context)],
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
      params?: { name?: unknown; arguments?: unknown };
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
      return reply(await call(name, args, accountId, userId));
    }
    return fail(-32601, `Method not found: ${String(rpc.method)}`);
  }

  // The app's page calls the hub across origins.
  return listen(o.port, withAppCors(handle, 'GET, POST, OPTIONS'), 'mcp-hub');
}
