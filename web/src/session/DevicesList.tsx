// The user's signed-in devices, with a way to sign another one out. The
// settings view places it.

import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import type { AuthService } from './auth';
import { revokeDeviceSession, useMySessions } from './queries';

/** "15/12/2026 09:05": day/month/year and a 24-hour clock. */
export function formatDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function DevicesList({ auth, accountId }: { auth: AuthService; accountId?: string }) {
  const sessions = useMySessions();
  const client = useQueryClient();
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const revoke = async (sessionId: string) => {
    setBusy(sessionId);
    setError(null);
    try {
      await revokeDeviceSession(auth, sessionId);
      await client.invalidateQueries({ queryKey: ['my-desktop-sessions'] });
      if (accountId)
        await client.invalidateQueries({ queryKey: ['account-desktop-sessions', accountId] });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(null);
    }
  };

  if (sessions.isLoading) return <p className="text-[13px] text-bc-text-muted">Loading…</p>;
  const list = sessions.data ?? [];
  if (!list.length) return <p className="text-[13px] text-bc-text-muted">No active sessions.</p>;
  return (
    <div className="flex flex-col gap-2">
      {list.map((s) => (
        <div
          key={s.sessionId}
          className="flex items-center gap-3 rounded-md border border-bc-border p-3"
        >
          <div className="flex-1">
            <div className="flex items-center gap-2 text-[13px] font-medium">
              {s.deviceName}
              {s.isCurrentDevice && (
                <span className="rounded bg-bc-accent-light px-1.5 text-[10px] text-bc-accent">
                  This device
                </span>
              )}
            </div>
            <div className="text-[12px] text-bc-text-muted">
              {s.platform} · v{s.appVersion} · Last seen {formatDate(s.lastSeen)}
            </div>
          </div>
          {!s.isCurrentDevice && (
            <button
              type="button"
              disabled={busy !== null}
              onClick={() => void revoke(s.sessionId)}
              className="rounded border border-bc-border px-2 py-1 text-[12px] hover:bg-bc-surface-hover disabled:opacity-50"
            >
              Revoke
            </button>
          )}
        </div>
      ))}
      {error && <p className="text-[12px] text-bc-danger">{error}</p>}
    </div>
  );
}
