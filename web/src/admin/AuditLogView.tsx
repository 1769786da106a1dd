// The "audit-log" view: the account's audit trail (custom ranges are whole
// UTC days).

import { List } from 'lucide-react';

import { useSessionAccess } from '../session/access';
import { t } from '../ui/i18n';
import { AuditLog } from './AuditLog';
import { utcDayBounds } from './model';

export function AuditLogView() {
  const { accountId } = useSessionAccess();
  return (
    <div className="flex h-full flex-col gap-4 overflow-y-auto px-6 py-5">
      <header className="flex items-center gap-2">
        <List size={16} aria-hidden />
        <h2 className="text-xl font-semibold">{t('nav.auditLog')}</h2>
      </header>
      {accountId ? (
        <AuditLog accountId={accountId} dayBounds={utcDayBounds} withSeconds />
      ) : (
        <p className="text-base text-bc-text-muted">{t('admin.noActiveAccountSelected')}</p>
      )}
    </div>
  );
}
