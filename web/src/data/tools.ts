// The hub's state as the views read it: health, the tool list, the hub
// summary and checkpoints of the account (an account without the right to
// see them gets an empty hub, not an error), the active inspection rules,
// and resolving a checkpoint.

import { useQuery, type QueryClient } from '@tanstack/react-query';

import { backend } from '../backend/client';
import { listTools, probeHealth } from '../services/hub';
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

export interface Checkpoint {
  id: string;
  sessionId: string;
  agentId: string;
  toolNamespace: string;
  taintContext: Record<string, unknown>;
  status: string;
  expiresAt: string;
  createdAt: string;
}

export interface InspectionRule {
  id: string;
  name: string;
  description: string | null;
  ruleType: string;
  severity: string;
  isEnabled: boolean;
}

export const toolKeys = {
  health: key('mcp-hub-health'),
  tools: (accountId: string | null) => key('mcp-tools-list', accountId),
  summary: (accountId: string | null) => key('mcp-hub-summary', accountId),
  checkpoints: (accountId: string | null) => key('mcp-checkpoints', accountId),
  rules: (accountId: string | null) => key('inspection-rules', accountId),
};

const INSUFFICIENT_PRIVILEGE = '42501';
const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));

export function useHubHealth() {
  return useQuery({
    queryKey: toolKeys.health,
    queryFn: () => probeHealth(),
    refetchInterval: 30_000,
  });
}

export function useTools(accountId: string | null) {
  const health = useHubHealth();
  return useQuery({
    queryKey: toolKeys.tools(accountId),
    queryFn: () => listTools(accountId!),
    enabled: !!accountId && health.data === true,
    staleTime: 60_000,
  });
}

export function toSummary(raw: unknown): HubSummary {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const namespaces = Array.isArray(r.namespaces) ? (r.namespaces as Record<string, unknown>[]) : [];
  return {
    namespaces: namespaces.map((n) => ({
      namespace: text(n.namespace),
      displayName: text(n.display_name) || text(n.namespace),
      description: typeof n.description === 'string' ? n.description : null,
      toolCount: typeof n.tool_count === 'number' ? n.tool_count : 0,
      connectionStatus: text(n.connection_status) || 'unknown',
    })),
    pendingCheckpoints: typeof r.pending_checkpoints === 'number' ? r.pending_checkpoints : 0,
  };
}

export function useHubSummary(accountId: string | null) {
  return useQuery({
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

export function useCheckpoints(accountId: string | null) {
  return useQuery({
    queryKey: toolKeys.checkpoints(accountId),
    enabled: !!accountId,
    refetchInterval: 15_000,
    queryFn: async (): Promise<Checkpoint[]> => {
      const { data, error } = await backend().rpc('mcp_checkpoint_pending', {
        p_account_id: accountId,
      });
      if (error?.code === INSUFFICIENT_PRIVILEGE) return [];
      if (error) throw new Error(error.message);
      return ((data ?? []) as Record<string, unknown>[]).map((c) => ({
        id: text(c.id),
        sessionId: text(c.session_id),
        agentId: text(c.agent_id),
        toolNamespace: text(c.tool_namespace),
        taintContext:
          c.taint_context && typeof c.taint_context === 'object' && !Array.isArray(c.taint_context)
            ? (c.taint_context as Record<string, unknown>)
            : {},
        status: text(c.status) || 'pending',
        expiresAt: text(c.expires_at),
        createdAt: text(c.created_at),
      }));
    },
  });
}

export function useInspectionRules(accountId: string | null) {
  return useQuery({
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
      if (error) throw new Error(error.message);
      return ((data ?? []) as Record<string, unknown>[]).map((r) => ({
        id: text(r.id),
        name: text(r.name),
        description: typeof r.description === 'string' ? r.description : null,
        ruleType: text(r.rule_type),
        severity: text(r.severity),
        isEnabled: r.enabled === true,
      }));
    },
  });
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
