// Devices (the account's signed-in devices), SCIM (endpoint and token
// rotation) and Onboarding (each member's progress).

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';

import { messageClipboard } from '../lib/clipboard';
import { errorText } from '../lib/errors';
import { formatDate } from '../lib/format';
import { useAuth } from '../session/AuthContext';
import { revokeDeviceSession } from '../session/queries';
import { type DeviceSession } from '../data/accounts';
import { useSessionAccess } from '../session/access';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { useConfirm } from '../ui/useConfirm';
import { rotateScimToken } from './api';
import { accountSessionsQuery, onboardingQuery, scimConfigQuery } from './queries';
import { ActionError, LoadState, SectionTitle, TabBody, useWrites } from './parts';
import { accountKeys, adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

const CLIPBOARD_RETENTION_SECONDS = 300;
export const SCIM_TOKEN_SECONDS = 60;

export function DevicesTab({ accountId }: { accountId: string }) {
  const auth = useAuth();
  const access = useSessionAccess();
  const client = useQueryClient();
  const sessions = useQuery(accountSessionsQuery(accountId));
  const { ask, dialog } = useConfirm();
  const { error, run } = useWrites(async () => {
    await client.invalidateQueries({ queryKey: accountKeys.mySessions });
    await client.invalidateQueries({ queryKey: accountKeys.accountSessions(accountId) });
  });
  const ownerOf = (s: DeviceSession) => {
    const m = s.userId ? access.memberById.get(s.userId) : undefined;
    const name = m?.name || s.userName || m?.email || '';
    return m?.email && name !== m.email ? `${name} (${m.email})` : name;
  };
  const revoke = (s: DeviceSession) =>
    ask({
      title: t('admin.revokeSessionTitle', { device: s.deviceName }),
      description: s.isCurrentDevice
        ? t('admin.revokeOwnSession')
        : t('admin.revokeSessionEffect', { owner: ownerOf(s) || s.deviceName }),
      confirmLabel: s.isCurrentDevice ? t('admin.revokeAndSignOut') : t('admin.revoke'),
      destructive: true,
      onConfirm: () => run(() => revokeDeviceSession(auth, s.sessionId)),
    });
  const list = sessions.data ?? [];
  return (
    <TabBody title={t('admin.devices')}>
      <LoadState
        loading={sessions.isLoading}
        loadingText={t('admin.loading')}
        error={sessions.error ? errorText(sessions.error) : null}
      >
        <ActionError message={error} />
        {list.length === 0 ? (
          <p className="text-base text-bc-text-muted">{t('admin.noActiveDeviceSessions')}</p>
        ) : (
          <ul className="flex flex-col gap-2" aria-label={t('admin.devices')}>
            {list.map((s) => (
              <li
                key={s.sessionId}
                className="flex items-center gap-3 rounded-md border border-bc-border p-3"
              >
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2 text-base font-medium">
                    {s.deviceName}
                    {s.isCurrentDevice && <Badge tone="accent">{t('auth.thisDevice')}</Badge>}
                  </div>
                  {ownerOf(s) && <div className="text-sm">{ownerOf(s)}</div>}
                  <div className="text-sm text-bc-text-muted">
                    {t('admin.deviceLine', {
                      platform: s.platform,
                      version: s.appVersion,
                      seen: formatDate(s.lastSeen),
                    })}
                  </div>
                </div>
                <Button size="sm" variant="outline" onClick={() => revoke(s)}>
                  {t('admin.revoke')}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </LoadState>
      {dialog}
    </TabBody>
  );
}

export function ScimTab({ accountId }: { accountId: string }) {
  const client = useQueryClient();
  const config = useQuery(scimConfigQuery(accountId));
  const [copied, setCopied] = useState(false);
  const [rotating, setRotating] = useState(false);
  const [token, setToken] = useState<{ value: string; left: number } | null>(null);
  const [tokenCopied, setTokenCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { ask, dialog } = useConfirm();

  // The new token lives in memory for a minute at most, and never beyond the tab.
  const shown = token !== null;
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => {
      setToken((t) => (t && t.left > 1 ? { ...t, left: t.left - 1 } : null));
    }, 1000);
    return () => clearInterval(timer);
  }, [shown]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const rotate = async () => {
    setRotating(true);
    setError(null);
    setTokenCopied(false);
    try {
      setToken({ value: await rotateScimToken(accountId), left: SCIM_TOKEN_SECONDS });
      await client.invalidateQueries({ queryKey: adminKeys.scim(accountId) });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRotating(false);
    }
  };
  const copyToken = async () => {
    if (!token) return;
    if (await messageClipboard.copy(token.value, CLIPBOARD_RETENTION_SECONDS)) {
      setToken(null);
      setTokenCopied(true);
    }
  };

  const scim = config.data;
  return (
    <TabBody title={t('admin.scim')}>
      <LoadState loading={config.isLoading} error={null}>
        {!scim ? (
          <p className="text-base text-bc-text-muted">{t('admin.scimIsNotProvisioned')}</p>
        ) : (
          <>
            <div className="grid grid-cols-[auto_1fr] items-center gap-x-4 gap-y-2 text-base">
              <span className="text-bc-text-muted">{t('admin.endpointUrl')}</span>
              <span className="flex items-center gap-2">
                <code className="truncate font-mono text-sm">{scim.endpointUrl}</code>
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() =>
                    void messageClipboard
                      .copy(scim.endpointUrl, CLIPBOARD_RETENTION_SECONDS)
                      .then((ok) => setCopied(ok))
                  }
                >
                  {copied ? 'Copied' : 'Copy'}
                </Button>
              </span>
              <span className="text-bc-text-muted">{t('admin.status')}</span>
              <span>{scim.enabled ? 'Enabled' : 'Disabled'}</span>
              <span className="text-bc-text-muted">{t('admin.created')}</span>
              <span>{scim.createdAt ? formatDate(scim.createdAt) : 'N/A'}</span>
              <span className="text-bc-text-muted">{t('admin.lastUpdated')}</span>
              <span>{scim.updatedAt ? formatDate(scim.updatedAt) : 'Never'}</span>
            </div>
            <section className="flex flex-col gap-2 rounded-md border border-bc-border p-4">
              <SectionTitle
                aside={
                  <Button
                    size="sm"
                    disabled={rotating}
                    onClick={() =>
                      ask({
                        title: t('admin.rotateScimTitle'),
                        description: t('admin.rotateScimEffect'),
                        confirmLabel: t('admin.rotateScim'),
                        destructive: true,
                        onConfirm: rotate,
                      })
                    }
                  >
                    {rotating ? 'Rotating...' : 'Rotate token'}
                  </Button>
                }
              >
                {t('admin.tokenRotation')}
              </SectionTitle>
              <ActionError message={error} />
              {token && (
                <div className="flex flex-col gap-2 rounded-md bg-bc-warning-light p-3 text-sm">
                  <p role="status">{t('admin.newToken', { seconds: token.left })}</p>
                  <span className="flex items-center gap-2">
                    <code className="flex-1 font-mono break-all">{token.value}</code>
                    <Button size="sm" variant="outline" onClick={() => void copyToken()}>
                      {t('chat.copy')}
                    </Button>
                  </span>
                </div>
              )}
              {tokenCopied && (
                <p role="status" className="text-sm text-bc-text-muted">
                  {t('admin.tokenCopiedAndCleared')}
                </p>
              )}
            </section>
          </>
        )}
      </LoadState>
      {dialog}
    </TabBody>
  );
}

export function OnboardingTab({ accountId }: { accountId: string }) {
  const progress = useQuery(onboardingQuery(accountId));
  const rows = progress.data ?? [];
  return (
    <TabBody title={t('admin.onboarding')}>
      <LoadState
        loading={progress.isLoading}
        loadingText={t('admin.loading')}
        error={progress.error ? errorText(progress.error) : null}
      >
        {rows.length === 0 ? (
          <p className="text-base text-bc-text-muted">{t('admin.noOnboardingDataAvailable')}</p>
        ) : (
          <ul className="flex flex-col gap-3">
            {rows.map((r) => {
              const pct = Math.min(100, Math.max(0, r.completionPct));
              return (
                <li key={r.userId} className="flex flex-col gap-1">
                  <div className="flex items-baseline gap-2 text-base">
                    <span className="flex-1 font-medium">{r.displayName}</span>
                    <span className="text-xs text-bc-text-muted">
                      {r.lastActivityAt
                        ? `Last active ${formatDate(r.lastActivityAt)}`
                        : 'No activity'}
                    </span>
                    <span className="w-10 text-right text-sm">{Math.round(r.completionPct)}%</span>
                  </div>
                  <div
                    role="progressbar"
                    aria-label={`${r.displayName} onboarding`}
                    aria-valuenow={Math.round(pct)}
                    aria-valuemin={0}
                    aria-valuemax={100}
                    className="h-1.5 overflow-hidden rounded-full bg-bc-surface-hover"
                  >
                    <div className="h-full bg-bc-accent" style={{ width: `${pct}%` }} />
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </LoadState>
    </TabBody>
  );
}
