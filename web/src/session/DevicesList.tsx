// The user's signed-in devices, with a way to sign another one out. The
// settings view places it.

import { errorText } from '../lib/errors';
import { formatDate } from '../lib/format';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { ErrorBox, Loading } from '../ui/States';
import { useAuth } from './AuthContext';
import { useMySessions, useRevokeDeviceSession } from './queries';
import { t } from '../ui/i18n';

export function DevicesList({ accountId }: { accountId?: string }) {
  const auth = useAuth();
  const sessions = useMySessions();
  const revoking = useRevokeDeviceSession(auth, accountId);
  const busy = revoking.isPending ? revoking.variables : null;
  const error = revoking.error ? errorText(revoking.error) : null;
  const revoke = (sessionId: string) => revoking.mutate(sessionId);

  if (sessions.isLoading) return <Loading />;
  if (sessions.error)
    return <ErrorBox message={sessions.error.message} onRetry={() => void sessions.refetch()} />;
  const list = sessions.data ?? [];
  if (!list.length)
    return <p className="text-base text-bc-text-muted">{t('auth.noActiveSessions')}</p>;
  return (
    <div className="flex flex-col gap-2">
      {list.map((s) => (
        <div
          key={s.sessionId}
          className="flex items-center gap-3 rounded-md border border-bc-border p-3"
        >
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2 text-base font-medium">
              {s.deviceName}
              {s.isCurrentDevice && <Badge tone="accent">{t('auth.thisDevice')}</Badge>}
            </div>
            <div className="text-sm text-bc-text-muted">
              {[
                s.platform,
                s.appVersion && `v${s.appVersion}`,
                `Last seen ${formatDate(s.lastSeen)}`,
              ]
                .filter(Boolean)
                .join(' · ')}
            </div>
          </div>
          {!s.isCurrentDevice && (
            <Button
              variant="outline"
              size="sm"
              disabled={busy !== null}
              onClick={() => revoke(s.sessionId)}
            >
              {t('auth.revoke')}
            </Button>
          )}
        </div>
      ))}
      {error && <ErrorBox message={error} />}
    </div>
  );
}
