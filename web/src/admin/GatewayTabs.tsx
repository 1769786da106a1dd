// Gateway (configuration, providers, cache refresh), Monitoring (the last
// 24 hours' figures and the gateway's alerts) and the console's Audit tab.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ExternalLink, RefreshCw } from 'lucide-react';
import { useState } from 'react';

import { openUrl } from '../bridge/desktop';
import { buildConfig } from '../config';
import { errorText } from '../lib/errors';
import { formatCount, formatDateTime } from '../lib/format';
import { useSessionAccess } from '../session/access';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Checkbox } from '../ui/Field';
import { setAssistantTools, useAssistantToolsSetting } from '../data/tools';
import { Table } from '../ui/Table';
import { acknowledgeAlert, fetchMonitoring, fetchProviderStatus, refreshGatewayCache } from './api';
import { AuditLog } from './AuditLog';
import { gatewayConfigQuery } from './queries';
import { consoleDayBounds, monitoringFigures, type ProviderStatus } from './model';
import {
  ActionError,
  Cards,
  LoadState,
  SectionTitle,
  StatCard,
  TabBody,
  useTabQuery,
  useWrites,
} from './parts';
import { adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

export function GatewayTab({ accountId }: { accountId: string }) {
  const config = useQuery(gatewayConfigQuery(accountId));
  const providers = useTabQuery(
    adminKeys.providers(accountId),
    () => fetchProviderStatus(accountId),
    'Failed to load provider status',
  );
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState<string | null>(null);

  const refresh = async () => {
    setRefreshing(true);
    setRefreshError(null);
    try {
      await refreshGatewayCache(accountId);
      await providers.reload();
    } catch (e) {
      setRefreshError(errorText(e) || 'Failed to refresh');
    } finally {
      setRefreshing(false);
    }
  };

  const summary = config.data;
  return (
    <TabBody title={t('admin.gateway')}>
      {summary && (
        <Cards>
          <StatCard label={t('admin.providers')} value={summary.providerCount} />
          <StatCard label={t('admin.activeRules')} value={summary.activeRulesCount} />
          <StatCard
            label={t('admin.proxyEndpoint')}
            value={summary.proxyUrl || 'Not configured'}
            wide
          />
        </Cards>
      )}
      <div className="flex flex-col gap-3 rounded-md border border-bc-border p-4">
        <SectionTitle
          aside={
            <Button
              size="sm"
              variant="outline"
              disabled={refreshing}
              onClick={() => void refresh()}
            >
              <RefreshCw size={12} aria-hidden className={refreshing ? 'animate-spin' : ''} />
              {refreshing ? 'Refreshing…' : 'Refresh cache'}
            </Button>
          }
        >
          {t('admin.gateway')}
        </SectionTitle>
        <ActionError message={refreshError} />
        <LoadState loading={providers.loading} error={providers.error}>
          <Table<ProviderStatus>
            label={t('admin.providers')}
            rows={providers.data ?? []}
            rowKey={(p) => p.providerId}
            empty="No providers configured."
            columns={[
              { header: 'Provider', cell: (p) => p.displayName },
              {
                header: 'Status',
                cell: (p) =>
                  p.isEnabled ? (
                    <Badge tone="accent">{t('admin.enabled')}</Badge>
                  ) : (
                    <Badge tone="danger">{t('admin.disabled')}</Badge>
                  ),
              },
            ]}
          />
        </LoadState>
      </div>
      <AssistantToolsSetting accountId={accountId} />
    </TabBody>
  );
}

/** Whether the assistant may call the tool hub's tools while it answers, for the whole account. */
function AssistantToolsSetting({ accountId }: { accountId: string }) {
  const queries = useQueryClient();
  const setting = useAssistantToolsSetting(accountId);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const change = async (enabled: boolean) => {
    setSaving(true);
    setError(null);
    try {
      await setAssistantTools(queries, accountId, enabled);
    } catch (e) {
      setError(errorText(e) || t('admin.assistantToolsFailed'));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="flex flex-col gap-2 rounded-md border border-bc-border p-4">
      <SectionTitle>{t('admin.assistantTools')}</SectionTitle>
      <LoadState
        loading={setting.isLoading}
        error={setting.error ? errorText(setting.error) : null}
      >
        <label className="flex items-center gap-2 text-base">
          <Checkbox
            checked={setting.data === true}
            disabled={saving || setting.data === undefined}
            onChange={(e) => void change(e.target.checked)}
          />
          {t('admin.assistantToolsLabel')}
        </label>
        <p className="text-sm text-bc-text-muted">{t('admin.assistantToolsHint')}</p>
      </LoadState>
      <ActionError message={error} />
    </div>
  );
}

export function MonitoringTab({ accountId }: { accountId: string }) {
  const access = useSessionAccess();
  const data = useTabQuery(
    adminKeys.monitoring(accountId),
    () => fetchMonitoring(accountId),
    'Failed to load monitoring data',
  );
  const { error: ackError, run } = useWrites(data.reload);
  const [linkError, setLinkError] = useState<string | null>(null);
  const openDashboard = (url: string) => {
    setLinkError(null);
    openUrl(url).catch((e: unknown) =>
      setLinkError(t('admin.grafanaFailed', { error: errorText(e) || 'unknown error' })),
    );
  };
  const acknowledge = (alertId: string) =>
    run(() => acknowledgeAlert(alertId, access.user.id ?? null), 'Failed to acknowledge alert');

  const figures = monitoringFigures(data.data?.usage ?? []);
  const dashboard = `${buildConfig.latency_dashboard_url.replace(/\/+$/, '')}/d/api-latency`;
  return (
    <TabBody title={t('admin.monitoring')}>
      <LoadState loading={data.loading} error={data.error}>
        {data.data && (
          <>
            <Cards>
              <StatCard label={t('admin.requests24h')} value={formatCount(figures.totalRequests)} />
              <StatCard label={t('admin.blockRate')} value={figures.blockRate} />
              <StatCard label={t('admin.activeAlerts')} value={data.data.activeAlerts} />
              <StatCard label={t('admin.avgLatency')} value={`${figures.avgLatencyMs}ms`} />
            </Cards>
            <SectionTitle
              aside={
                <Button size="sm" variant="ghost" onClick={() => openDashboard(dashboard)}>
                  <ExternalLink size={12} aria-hidden />
                  {t('admin.grafanaDashboard')}
                </Button>
              }
            >
              {t('admin.activeAlerts')}
            </SectionTitle>
            <ActionError message={linkError} />
            <ActionError message={ackError} />
            {data.data.alerts.length === 0 ? (
              <p className="text-base text-bc-text-muted">{t('admin.noActiveAlerts')}</p>
            ) : (
              <ul className="flex flex-col gap-2">
                {data.data.alerts.map((a) => (
                  <li
                    key={a.id}
                    className="flex items-center gap-3 rounded-md border border-bc-border p-3"
                  >
                    <div className="min-w-0 flex-1">
                      <div className="text-base">{a.message}</div>
                      <div className="text-xs text-bc-text-muted">
                        {a.severity} · {formatDateTime(a.createdAt)}
                      </div>
                    </div>
                    {!a.acknowledged && (
                      <Button size="sm" variant="outline" onClick={() => void acknowledge(a.id)}>
                        {t('admin.acknowledge')}
                      </Button>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </LoadState>
    </TabBody>
  );
}

export function AuditTab({ accountId }: { accountId: string }) {
  return (
    <TabBody title={t('admin.audit')}>
      <AuditLog accountId={accountId} dayBounds={consoleDayBounds} />
    </TabBody>
  );
}
