// The status panel's tool lines: the MCP hub, the taint level, and the
// namespaces that are active.

import { useSessionAccess } from '../session/access';
import { useHubHealth, useHubSummary } from '../data/tools';
import { t } from '../ui/i18n';

function Dot({ on }: { on: boolean }) {
  return (
    <span
      aria-hidden
      className={`h-1.5 w-1.5 rounded-full ${on ? 'bg-bc-accent' : 'bg-amber-500'}`}
    />
  );
}

export function ToolStatusLines() {
  const { accountId } = useSessionAccess();
  const health = useHubHealth();
  const summary = useHubSummary(accountId);
  const healthy = health.data === true;
  const namespaces = summary.data?.namespaces ?? [];
  return (
    <>
      <div className="flex items-center gap-2 text-sm">
        <Dot on={healthy} />
        <span className="flex-1">{t('admin.mcp')}</span>
        <span className="text-bc-text-muted">
          {summary.data
            ? `${namespaces.length} tools connected`
            : healthy
              ? 'Connected'
              : 'Unavailable'}
        </span>
      </div>
      <div className="flex items-center gap-2 text-sm">
        <Dot on={false} />
        <span className="flex-1">{t('tools.taintLevel')}</span>
        <span className="text-bc-text-muted">{t('tools.standard')}</span>
      </div>
      {namespaces.length > 0 && (
        <div className="mt-1 flex flex-col gap-1">
          <h3 className="text-2xs font-semibold tracking-wide text-bc-text-muted uppercase">
            {t('tools.mcpToolsActive')}
          </h3>
          {namespaces.map((n) => (
            <div key={n.namespace} className="flex items-center gap-2 text-sm">
              <Dot on={n.connectionStatus === 'connected'} />
              <span className="flex-1 text-bc-accent">{n.displayName}</span>
              <span className="text-bc-text-muted">
                {n.connectionStatus === 'connected' ? 'Connected' : 'Standby'}
              </span>
            </div>
          ))}
        </div>
      )}
    </>
  );
}
