// The "mcp-tools" view: the account's MCP namespaces, the checkpoints that
// wait for a human decision, and the active inspection rules.

import { useQueryClient } from '@tanstack/react-query';
import { CheckCircle2, Lock, Shield, Wrench, WifiOff } from 'lucide-react';
import { useState } from 'react';

import { errorText } from '../lib/errors';
import { formatDateTime } from '../lib/format';
import { useNow } from '../lib/useNow';
import { useSessionAccess } from '../session/access';
import { Badge, type BadgeTone } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Input } from '../ui/Field';
import { EmptyState, ErrorBox, Loading } from '../ui/States';
import { hubHost } from '../services/hub';
import {
  resolveCheckpoint,
  useCheckpoints,
  useHubHealth,
  useHubSummary,
  useInspectionRules,
  type Checkpoint,
  type InspectionRule,
} from '../data/tools';
import { t } from '../ui/i18n';

export const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

const STATUS_TONE: Record<string, BadgeTone> = { connected: 'accent', disconnected: 'danger' };
// The theme's severity colours (the high-contrast theme darkens them).
const SEVERITY_COLOUR: Record<string, string> = {
  high: 'var(--bc-severity-high)',
  medium: 'var(--bc-severity-medium)',
};

export function McpToolsView() {
  const access = useSessionAccess();
  const accountId = access.accountId;
  const health = useHubHealth();
  const summary = useHubSummary(accountId);
  const permissions = access.permissions;

  if (!accountId) {
    return (
      <EmptyState icon={Wrench} title={t('tools.noAccountSelected')}>
        {t('tools.chooseAWorkspaceTo')}
      </EmptyState>
    );
  }
  if (!permissions.isLoading && !permissions.has('desktop.mcp.view')) {
    return (
      <EmptyState icon={Lock} title={t('tools.accessRestricted')}>
        {t('tools.noPermission')}
      </EmptyState>
    );
  }
  if (health.isFetched && health.data === false) {
    return (
      <EmptyState icon={WifiOff} title={t('tools.mcpHubUnavailable')}>
        {t('tools.hubNotResponding', { host: hubHost() })}
      </EmptyState>
    );
  }
  const loading = health.isLoading || summary.isLoading || permissions.isLoading;
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto flex max-w-3xl flex-col gap-6 px-6 py-5">
        <header className="flex items-center gap-2">
          <Wrench size={16} aria-hidden />
          <h2 className="text-xl font-semibold">{t('nav.mcpTools')}</h2>
          {summary.data && (
            <span className="text-sm text-bc-text-muted">
              {plural(summary.data.namespaces.length, 'namespace')} ·{' '}
              {plural(summary.data.pendingCheckpoints, 'pending checkpoint')}
            </span>
          )}
        </header>
        {loading ? (
          <Loading />
        ) : summary.error ? (
          <p role="alert" className="text-base text-bc-danger">
            {errorText(summary.error) || 'Failed to load MCP Hub summary'}
          </p>
        ) : (
          <>
            <section aria-label={t('tools.namespaces')} className="flex flex-col gap-2">
              <h3 className="text-base font-semibold">{t('tools.namespaces')}</h3>
              {summary.data?.namespaces.length ? (
                summary.data.namespaces.map((n) => (
                  <div
                    key={n.namespace}
                    className="flex items-center gap-3 rounded-lg border border-bc-border px-3 py-2"
                  >
                    <div className="min-w-0 flex-1">
                      <div className="flex items-center gap-2">
                        <span className="text-base font-medium">{n.displayName}</span>
                        <Badge tone={STATUS_TONE[n.connectionStatus] ?? 'muted'}>
                          {n.connectionStatus}
                        </Badge>
                      </div>
                      {n.description && (
                        <p className="text-sm text-bc-text-muted">{n.description}</p>
                      )}
                    </div>
                    <span className="text-sm text-bc-text-muted">
                      {plural(n.toolCount, 'tool')}
                    </span>
                  </div>
                ))
              ) : (
                <p className="text-sm text-bc-text-muted">{t('tools.noMcpNamespacesRegistered')}</p>
              )}
            </section>
            <Checkpoints accountId={accountId} />
            <Rules accountId={accountId} />
          </>
        )}
      </div>
    </div>
  );
}

function Checkpoints({ accountId }: { accountId: string }) {
  const checkpoints = useCheckpoints(accountId);
  if (checkpoints.isLoading) return null;
  return (
    <section aria-label={t('tools.pendingCheckpoints')} className="flex flex-col gap-2">
      <h3 className="text-base font-semibold">{t('tools.pendingCheckpoints')}</h3>
      {checkpoints.error ? (
        <p role="alert" className="text-sm text-bc-danger">
          {errorText(checkpoints.error) || 'Failed to load checkpoints'}
        </p>
      ) : !checkpoints.data?.length ? (
        <p className="flex items-center gap-1.5 text-sm text-bc-text-muted">
          <CheckCircle2 size={14} className="text-bc-accent" aria-hidden />
          {t('tools.noPendingCheckpointsAll')}
        </p>
      ) : (
        checkpoints.data.map((c) => <CheckpointCard key={c.id} accountId={accountId} c={c} />)
      )}
    </section>
  );
}

function CheckpointCard({ accountId, c }: { accountId: string; c: Checkpoint }) {
  const queries = useQueryClient();
  const now = useNow(30_000);
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const expiry = Date.parse(c.expiresAt);
  const expired = Number.isFinite(expiry) && expiry < now;

  const resolve = async (approved: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await resolveCheckpoint(queries, accountId, c.id, approved, reason);
    } catch (e) {
      setError(errorText(e) || 'Resolution failed');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div
      data-checkpoint={c.id}
      className="flex flex-col gap-2 rounded-lg border border-bc-border p-3"
    >
      <div className="flex items-center gap-2 text-base font-medium">
        <Shield size={14} className="text-amber-500" aria-hidden />
        {c.toolNamespace}
      </div>
      <p className="text-sm text-bc-text-muted">
        {t('tools.agentSession', {
          agent: c.agentId.slice(0, 12),
          session: c.sessionId.slice(0, 8),
        })}
      </p>
      <p className="text-sm text-bc-text-muted">
        {t('tools.created', { date: formatDateTime(c.createdAt) })}{' '}
        {expired ? (
          <span className="text-bc-danger">{t('tools.expired')}</span>
        ) : (
          t('tools.expires', { date: formatDateTime(c.expiresAt) })
        )}
      </p>
      <Button
        variant="row"
        size="none"
        onClick={() => setOpen((o) => !o)}
        className="self-start text-sm text-bc-accent hover:underline"
      >
        {open ? 'Collapse' : 'Details'}
      </Button>
      {open && (
        <div>
          <p className="text-xs font-medium text-bc-text-muted uppercase">
            {t('tools.taintContext')}
          </p>
          <pre className="max-h-32 overflow-auto rounded bg-bc-surface-alt px-2 py-1.5 text-sm">
            {JSON.stringify(c.taintContext, null, 2)}
          </pre>
        </div>
      )}
      <Input
        fieldSize="sm"
        aria-label={t('tools.reasonOptional')}
        placeholder={t('tools.reasonOptional')}
        value={reason}
        onChange={(e) => setReason(e.target.value)}
      />
      <div className="flex gap-2">
        <Button size="sm" disabled={busy || expired} onClick={() => void resolve(true)}>
          {t('tools.approve')}
        </Button>
        <Button
          size="sm"
          variant="danger"
          disabled={busy || expired}
          onClick={() => void resolve(false)}
        >
          {t('tools.reject')}
        </Button>
      </div>
      {error && (
        <p role="alert" className="text-sm text-bc-danger">
          {error}
        </p>
      )}
    </div>
  );
}

function Rules({ accountId }: { accountId: string }) {
  const rules = useInspectionRules(accountId);
  return (
    <InspectionRules
      loading={rules.isLoading}
      error={rules.error ? errorText(rules.error) : null}
      rules={rules.data ?? []}
      onRetry={() => void rules.refetch()}
    />
  );
}

/** The account's active rules; a failed read says so (with a retry) rather than "none". */
export function InspectionRules({
  loading,
  error,
  rules,
  onRetry,
}: {
  loading: boolean;
  error: string | null;
  rules: readonly InspectionRule[];
  onRetry(): void;
}) {
  return (
    <section aria-label={t('tools.activeInspectionRules')} className="flex flex-col gap-2">
      <h3 className="text-base font-semibold">{t('tools.activeInspectionRules')}</h3>
      {loading ? (
        <Loading />
      ) : error ? (
        <ErrorBox message={error} onRetry={onRetry} />
      ) : !rules.length ? (
        <p className="text-sm text-bc-text-muted">{t('tools.noActiveInspectionRules')}</p>
      ) : (
        rules.map((r) => {
          const colour = SEVERITY_COLOUR[r.severity] ?? 'var(--bc-severity-other)';
          return (
            <div
              key={r.id}
              className="flex items-center gap-2 rounded-lg border border-bc-border px-3 py-2"
            >
              <span className="flex-1 text-base">{r.name}</span>
              <Badge>{r.ruleType}</Badge>
              <span
                className="rounded px-1.5 py-px text-2xs font-medium"
                style={{
                  color: colour,
                  backgroundColor: `color-mix(in srgb, ${colour} 8%, transparent)`,
                }}
              >
                {r.severity}
              </span>
            </div>
          );
        })
      )}
    </section>
  );
}
