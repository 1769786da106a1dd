// The "audit-log" view: the account's audit trail, searched on demand with
// filters by event type, user and whole UTC days.

import { List, Loader2, Search } from 'lucide-react';
import { useState } from 'react';

import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { Button } from '../ui/Button';
import { Input } from '../ui/Field';
import { ErrorBox } from '../ui/States';
import { fetchAuditLog } from './api';
import { AuditTable } from './GatewayTabs';
import { NO_AUDIT_FILTERS, utcDayBounds, type AuditEntry, type AuditFilters } from './model';
import { t } from '../ui/i18n';

export function AuditLogView() {
  const { accountId } = useSessionAccess();
  const [filters, setFilters] = useState<AuditFilters>(NO_AUDIT_FILTERS);
  const [searching, setSearching] = useState(false);
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const set = (patch: Partial<AuditFilters>) => setFilters((f) => ({ ...f, ...patch }));

  const search = async () => {
    if (!accountId) return;
    setSearching(true);
    setError(null);
    try {
      setEntries(
        await fetchAuditLog(accountId, {
          eventType: filters.eventType,
          userId: filters.userId,
          ...utcDayBounds(filters.from, filters.to),
        }),
      );
    } catch (e) {
      setError(errorText(e) || 'Failed to fetch audit log');
    } finally {
      setSearching(false);
    }
  };

  return (
    <div className="flex h-full flex-col gap-4 overflow-y-auto px-6 py-5">
      <header className="flex items-center gap-2">
        <List size={16} aria-hidden />
        <h2 className="text-xl font-semibold">{t('nav.auditLog')}</h2>
      </header>
      <form
        className="flex flex-wrap items-end gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.eventType')}
          <Input
            placeholder={t('admin.eGUsageExported')}
            value={filters.eventType}
            onChange={(e) => set({ eventType: e.target.value })}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.userId')}
          <Input
            placeholder={t('admin.uuid')}
            value={filters.userId}
            onChange={(e) => set({ userId: e.target.value })}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.from')}
          <Input type="date" value={filters.from} onChange={(e) => set({ from: e.target.value })} />
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.to')}
          <Input type="date" value={filters.to} onChange={(e) => set({ to: e.target.value })} />
        </label>
        <Button type="submit" disabled={!accountId || searching}>
          {searching ? (
            <Loader2 size={14} aria-hidden className="animate-spin" />
          ) : (
            <Search size={14} aria-hidden />
          )}
          {t('admin.search')}
        </Button>
      </form>
      {error && <ErrorBox message={error} />}
      {entries === null ? (
        !error && <p className="text-base text-bc-text-muted">{t('admin.setYourFiltersAnd')}</p>
      ) : (
        <AuditTable
          entries={entries}
          withSeconds
          empty="No audit entries match the current filters."
        />
      )}
    </div>
  );
}
