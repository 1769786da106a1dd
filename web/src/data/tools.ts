// The hub's state as the views read it: health, the tool list, the hub
// summary and checkpoints of the account (an account without the right to
// see them gets an empty hub, not an error), the active inspection rules,
// resolving a checkpoint, where one checkpoint stands, and whether the
// account lets the assistant use tools.

import { queryOptions, useQuery, type QueryClient } from '@tanstack/react-query';

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { flag, maybeText, parseRow, parseRows, text } from '../backend/rows';
import { listTools, probeHealth, toolAllowed, type Tool } from '../services/hub';
import type { CheckpointStatus } from '../services/toolCalls';
import { key } from './keys';

export interface HubNamespace {
  namespace: string;
  displayName: string;
  description: string | null;
  toolCount: number;
  connectionStatus: string;
}

export interface HubSummary {
  namespaces: HubNamespace[];
  pendingCheckpoints: number;
}

const CheckpointSchema = v.pipe(
  v.object({
    id: text,
    session_id: text,
    agent_id: text,
    tool_namespace: text,
    // Anything but an object reads as no context.
    taint_context: v.fallback(v.record(v.string(), v.unknown()), {}),
    status: text,
    expires_at: text,
    created_at: text,
  }),
  v.transform((c) => ({
    id: c.id,
    sessionId: c.session_id,
    agentId: c.agent_id,
    toolNamespace: c.tool_namespace,
    taintContext: c.taint_context,
    status: c.status || 'pending',
    expiresAt: c.expires_at,
    createdAt: c.created_at,
  })),
);
export type Checkpoint = v.InferOutput<typeof CheckpointSchema>;

const InspectionRuleSchema = v.pipe(
  v.object({
    id: text,
    name: text,
    description: maybeText,
    rule_type: text,
    severity: text,
    enabled: flag,
  }),
  v.transform((r) => ({
    id: r.id,
    name: r.name,
    description: r.description,
    ruleType: r.rule_type,
    severity: r.severity,
    isEnabled: r.enabled,
  })),
);
export type InspectionRule = v.InferOutput<typeof InspectionRuleSchema>;

export const toolKeys = {
  health: key('mcp-hub-health'),
  tools: (accountId: string | null) => key('mcp-tools-list', accountId),
  summary: (accountId: string | null) => key('mcp-hub-summary', accountId),
  checkpoints: (accountId: string | null) => key('mcp-checkpoints', accountId),
  rules: (accountId: string | null) => key('inspection-rules', accountId),
  assistantTools: (accountId: string | null) => key('assistant-tools', accountId),
};

const INSUFFICIENT_PRIVILEGE = '42501';
const str = (x: unknown) => (x === undefined || x === null ? '' : String(x));

export function hubHealthQuery() {
  return queryOptions({
    queryKey: toolKeys.health,
    queryFn: () => probeHealth(),
    refetchInterval: 30_000,
  });
}

export function useHubHealth() {
  return useQuery(hubHealthQuery());
}

export function toolsQuery(accountId: string | null, hubHealthy: boolean) {
  return queryOptions({
    queryKey: toolKeys.tools(accountId),
    queryFn: () => listTools(accountId!),
    enabled: !!accountId && hubHealthy,
    staleTime: 60_000,
  });
}

/**
 * The tools that may be offered: none while the hub is not known healthy
 * or the list's last read failed (the cache keeps the list of an earlier
 * read, which must not be offered then).
 */
export function offeredTools(
  hubHealthy: boolean,
  list: { data?: Tool[]; isError: boolean },
): Tool[] {
  return hubHealthy && !list.isError ? (list.data ?? []) : [];
}

/** The account's tools as they may be offered now. */
export function useTools(accountId: string | null): Tool[] {
  const healthy = useHubHealth().data === true;
  return offeredTools(healthy, useQuery(toolsQuery(accountId, healthy)));
}

export function toSummary(raw: unknown): HubSummary {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const namespaces = Array.isArray(r.namespaces) ? (r.namespaces as Record<string, unknown>[]) : [];
  return {
    namespaces: namespaces.map((n) => ({
      namespace: str(n.namespace),
      displayName: str(n.display_name) || str(n.namespace),
      description: typeof n.description === 'string' ? n.description : null,
      toolCount: typeof n.tool_count === 'number' ? n.tool_count : 0,
      connectionStatus: str(n.connection_status) || 'unknown',
    })),
    pendingCheckpoints: typeof r.pending_checkpoints === 'number' ? r.pending_checkpoints : 0,
  };
}

export function hubSummaryQuery(accountId: string | null) {
  return queryOptions({
    queryKey: toolKeys.summary(accountId),
    enabled: !!accountId,
    staleTime: 30_000,
    queryFn: async () => {
      const { data, error } = await backend().rpc('mcp_hub_admin_summary', {
        p_account_id: accountId,
      });
      if (error?.code === INSUFFICIENT_PRIVILEGE) return toSummary(null);
      if (error) throw new Error(error.message);
      return toSummary(data);
    },
  });
}

export function useHubSummary(accountId: string | null) {
  return useQuery(hubSummaryQuery(accountId));
}

export function checkpointsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: toolKeys.checkpoints(accountId),
    enabled: !!accountId,
    refetchInterval: 15_000,
    queryFn: async (): Promise<Checkpoint[]> => {
      const { data, error } = await backend().rpc('mcp_checkpoint_pending', {
        p_account_id: accountId,
      });
      if (error?.code === INSUFFICIENT_PRIVILEGE) return [];
      throwIfError(error);
      return parseRows(CheckpointSchema, data, 'a checkpoint');
    },
  });
}

export function useCheckpoints(accountId: string | null) {
  return useQuery(checkpointsQuery(accountId));
}

export function inspectionRulesQuery(accountId: string | null) {
  return queryOptions({
    queryKey: toolKeys.rules(accountId),
    enabled: !!accountId,
    staleTime: 300_000,
    queryFn: async (): Promise<InspectionRule[]> => {
      const { data, error } = await backend()
        .from('inspection_rules')
        .select('id, name, description, rule_type, severity, enabled')
        .eq('account_id', accountId!)
        .eq('enabled', true)
        .order('rule_type', { ascending: true });
      throwIfError(error);
      return parseRows(InspectionRuleSchema, data, 'an inspection rule');
    },
  });
}

export function useInspectionRules(accountId: string | null) {
  return useQuery(inspectionRulesQuery(accountId));
}

/** "Approved" / "Rejected" for a blank reason. */
export function resolutionReason(reason: string, approved: boolean): string {
  return reason.trim() || (approved ? 'Approved' : 'Rejected');
}

export async function resolveCheckpoint(
  queries: QueryClient,
  accountId: string,
  id: string,
  approved: boolean,
  reason: string,
): Promise<void> {
  const { error } = await backend().rpc('resolve_checkpoint', {
    p_checkpoint_id: id,
    p_approved: approved,
    p_reason: resolutionReason(reason, approved),
  });
  if (error) throw new Error(error.message);
  void queries.invalidateQueries({ queryKey: toolKeys.checkpoints(accountId) });
  void queries.invalidateQueries({ queryKey: toolKeys.summary(accountId) });
}

const CheckpointStateSchema = v.object({ status: text, reason: maybeText });
const STATUSES = new Set<string>(['pending', 'approved', 'rejected', 'expired']);

/** Where a checkpoint stands (a pending one past its expiry reads "expired"); null when unseen. */
export async function fetchCheckpointState(
  id: string,
): Promise<{ status: CheckpointStatus; reason: string | null } | null> {
  const { data, error } = await backend().rpc('mcp_checkpoint_state', { p_checkpoint_id: id });
  throwIfError(error);
  const row = parseRows(CheckpointStateSchema, data, 'a checkpoint state')[0];
  if (!row || !STATUSES.has(row.status)) return null;
  return { status: row.status as CheckpointStatus, reason: row.reason };
}

const AssistantToolsSchema = v.object({ assistant_tools: v.nullish(v.boolean(), true) });

/** Whether the account lets the assistant use the hub's tools (yes unless an admin said no). */
export function assistantToolsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: toolKeys.assistantTools(accountId),
    enabled: !!accountId,
    staleTime: 60_000,
    queryFn: async (): Promise<boolean> => {
      const { data, error } = await backend()
        .from('desktop_chat_settings')
        .select('assistant_tools')
        .eq('account_id', accountId!)
        .maybeSingle();
      throwIfError(error);
      return parseRow(AssistantToolsSchema, data, 'the chat settings')?.assistant_tools ?? true;
    },
  });
}

export function useAssistantToolsSetting(accountId: string | null) {
  return useQuery(assistantToolsQuery(accountId));
}

export async function setAssistantTools(
  queries: QueryClient,
  accountId: string,
  enabled: boolean,
): Promise<void> {
  const { error } = await backend().rpc('set_assistant_tools', {
    p_account_id: accountId,
    p_enabled: enabled,
  });
  throwIfError(error);
  await queries.invalidateQueries({ queryKey: toolKeys.assistantTools(accountId) });
}

/**
 * The tools the assistant may call in a chat: the hub's tools anyone may
 * run, when the hub is healthy, the user may use tools, the account allows
 * it and the chat has not turned it off. A setting not read yet counts as
 * off, so nothing is offered on a guess.
 */
export function assistantTools(c: {
  offered: readonly Tool[];
  mayUseTools: boolean;
  accountAllows: boolean | undefined;
  chatAllows: boolean;
}): Tool[] {
  if (!c.mayUseTools || c.accountAllows !== true || !c.chatAllows) return [];
  return c.offered.filter(toolAllowed);
}
