// The audit log as administrators read it, in the "audit-log" view and the
// console's Audit tab: filtered by event type, member, a date preset or
// range and a search that waits for typing to pause; newest first, a page
// at a time ("Load more"); who acted by name and e-mail address; and the
// export of everything the filters pass as CSV.

import { useInfiniteQuery, useQuery } from '@tanstack/react-query';
import { Download, Loader2 } from 'lucide-react';
import { useMemo, useState } from 'react';

import { files } from '../bridge/desktop';
import { errorText } from '../lib/errors';
import { formatDateTime, formatDateTimeSeconds } from '../lib/format';
import { useDebounced } from '../lib/useDebounced';
import { useSessionAccess } from '../session/access';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Input, Select } from '../ui/Field';
import { t } from '../ui/i18n';
import { ErrorBox, Loading } from '../ui/States';
import { Table } from '../ui/Table';
import {
  AUDIT_PRESETS,
  auditQueryError,
  exportAuditCsv,
  NO_AUDIT_ACCESS,
  presetBounds,
  type AuditPreset,
  type AuditQuery,
  type AuditRecord,
} from './audit';
import { auditEventTypesQuery, auditLogQuery } from './queries';

export const SEARCH_PAUSE_MS = 350;

interface Filters {
  eventType: string;
  userId: string;
  search: string;
  preset: AuditPreset;
  from: string;
  to: string;
}

const NO_FILTERS: Filters = {
  eventType: '',
  userId: '',
  search: '',
  preset: 'all',
  from: '',
  to: '',
};

type ExportState =
  | { kind: 'idle' }
  | { kind: 'running'; written: number }
  | { kind: 'done'; written: number; path: string }
  | { kind: 'failed'; error: string };

export function AuditLog({
  accountId,
  dayBounds,
  withSeconds = false,
}: {
  accountId: string;
  /** How a custom range's two days become times. */
  dayBounds(from: string, to: string): { from?: string; to?: string };
  withSeconds?: boolean;
}) {
  const access = useSessionAccess();
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const search = useDebounced(filters.search, SEARCH_PAUSE_MS);
  const [exporting, setExporting] = useState<ExportState>({ kind: 'idle' });
  // The moment a period preset counts back from: when the filters last changed.
  const [asOf, setAsOf] = useState(() => Date.now());
  const set = (patch: Partial<Filters>) => {
    setFilters((f) => ({ ...f, ...patch }));
    setAsOf(Date.now());
  };

  // A preset's bounds are taken when the filters change, not on every draw.
  const { eventType, userId, preset, from, to } = filters;
  const query: AuditQuery = useMemo(
    () => ({
      eventType,
      userId,
      search,
      ...presetBounds(preset, { from, to }, asOf, dayBounds),
    }),
    [eventType, userId, preset, from, to, search, asOf, dayBounds],
  );
  const invalid = auditQueryError({ ...query, search: filters.search });

  const types = useQuery(auditEventTypesQuery(accountId));
  const log = useInfiniteQuery({ ...auditLogQuery(accountId, query), enabled: !invalid });
  const entries = useMemo(() => log.data?.pages.flatMap((p) => p.entries) ?? [], [log.data]);
  const loadError = log.error ? errorText(log.error) || t('admin.auditLoadFailed') : null;

  if (loadError === NO_AUDIT_ACCESS || (types.error && errorText(types.error) === NO_AUDIT_ACCESS))
    return (
      <p role="alert" className="text-base text-bc-text-muted">
        {NO_AUDIT_ACCESS}
      </p>
    );

  const runExport = async () => {
    if (invalid || exporting.kind === 'running') return;
    let file: Awaited<ReturnType<typeof files.saveInPieces>> = null;
    try {
      file = await files.saveInPieces(`audit-log-${new Date().toISOString().slice(0, 10)}.csv`);
      if (!file) return;
      setExporting({ kind: 'running', written: 0 });
      const written = await exportAuditCsv(accountId, query, file, (n) =>
        setExporting({ kind: 'running', written: n }),
      );
      setExporting({ kind: 'done', written, path: await file.finish() });
    } catch (e) {
      await file?.abort().catch(() => {});
      setExporting({ kind: 'failed', error: errorText(e) || t('admin.auditExportFailed') });
    }
  };

  const who = (e: AuditRecord) =>
    e.userId === null ? (
      <span className="text-bc-text-muted">{t('admin.auditSystem')}</span>
    ) : (
      <span className="flex flex-col">
        <span>{e.userName || access.displayName(e.userId)}</span>
        {e.userEmail && <span className="text-xs text-bc-text-muted">{e.userEmail}</span>}
      </span>
    );

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-end gap-2">
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.auditSearch')}
          <Input
            type="search"
            placeholder={t('admin.auditSearchPlaceholder')}
            value={filters.search}
            onChange={(e) => set({ search: e.target.value })}
            className="w-64"
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.eventType')}
          <Select value={filters.eventType} onChange={(e) => set({ eventType: e.target.value })}>
            <option value="">{t('admin.allEvents')}</option>
            {(types.data ?? []).map((type) => (
              <option key={type} value={type}>
                {type}
              </option>
            ))}
          </Select>
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.auditMember')}
          <Select value={filters.userId} onChange={(e) => set({ userId: e.target.value })}>
            <option value="">{t('admin.anyone')}</option>
            {access.members.map((m) => (
              <option key={m.userId} value={m.userId}>
                {m.name && m.email ? `${m.name} (${m.email})` : m.name || m.email || m.userId}
              </option>
            ))}
          </Select>
        </label>
        <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
          {t('admin.auditPeriod')}
          <Select
            value={filters.preset}
            onChange={(e) => set({ preset: e.target.value as AuditPreset })}
          >
            {AUDIT_PRESETS.map((p) => (
              <option key={p.preset} value={p.preset}>
                {p.label}
              </option>
            ))}
          </Select>
        </label>
        {filters.preset === 'custom' && (
          <>
            <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
              {t('admin.from')}
              <Input
                type="date"
                value={filters.from}
                onChange={(e) => set({ from: e.target.value })}
              />
            </label>
            <label className="flex flex-col gap-1 text-xs text-bc-text-muted">
              {t('admin.to')}
              <Input type="date" value={filters.to} onChange={(e) => set({ to: e.target.value })} />
            </label>
          </>
        )}
        <span className="flex-1" />
        <Button
          variant="outline"
          disabled={!!invalid || exporting.kind === 'running'}
          onClick={() => void runExport()}
        >
          {exporting.kind === 'running' ? (
            <Loader2 size={14} aria-hidden className="animate-spin" />
          ) : (
            <Download size={14} aria-hidden />
          )}
          {t('admin.exportCsv')}
        </Button>
      </div>
      {exporting.kind === 'running' && (
        <p role="status" className="text-sm text-bc-text-muted">
          {t('admin.auditExporting', { count: exporting.written })}
        </p>
      )}
      {exporting.kind === 'done' && (
        <p role="status" className="text-sm text-bc-accent">
          {t('admin.auditExported', { count: exporting.written, path: exporting.path })}
        </p>
      )}
      {exporting.kind === 'failed' && <ErrorBox message={exporting.error} />}
      {invalid && (
        <p role="alert" className="text-sm text-bc-danger">
          {invalid}
        </p>
      )}
      {loadError && <ErrorBox message={loadError} onRetry={() => void log.refetch()} />}
      {log.isPending && !invalid ? (
        <Loading />
      ) : (
        !loadError &&
        !invalid && (
          <>
            <Table<AuditRecord>
              label={t('admin.auditEntries')}
              rows={entries}
              rowKey={(e) => e.id}
              empty={t('admin.noAuditEntries')}
              columns={[
                {
                  header: 'Time',
                  className: 'whitespace-nowrap',
                  cell: (e) => (withSeconds ? formatDateTimeSeconds : formatDateTime)(e.createdAt),
                },
                { header: 'Member', cell: who },
                { header: 'Event', cell: (e) => <Badge mono>{e.eventType}</Badge> },
                { header: 'Description', cell: (e) => e.description || '-' },
              ]}
            />
            {log.hasNextPage && (
              <div className="flex items-center gap-3">
                <p role="status" className="flex-1 text-sm text-bc-text-muted">
                  {t('admin.auditCut', { count: entries.length })}
                </p>
                <Button
                  variant="outline"
                  disabled={log.isFetchingNextPage}
                  onClick={() => void log.fetchNextPage()}
                >
                  {log.isFetchingNextPage ? t('common.loading') : t('admin.loadMore')}
                </Button>
              </div>
            )}
          </>
        )
      )}
    </div>
  );
}
