// The hub's state as the views read it: health, the tool list, the hub
// summary and checkpoints of the account (an account without the right to
// see them gets an empty hub, not an error), the active inspection rules,
// and resolving a checkpoint.

import { queryOptions, useQuery, type QueryClient } from '@tanstack/react-query';

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { flag, maybeText, parseRows, text } from '../backend/rows';
import { listTools, probeHealth, type Tool } from '../services/hub';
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
