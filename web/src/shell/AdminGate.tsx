// The administration view is for owners and managers, and for anyone who
// holds "desktop.admin.panel".

import type { ReactNode } from 'react';

import type { PermissionsState } from '../session/SessionContext';
import { t } from '../ui/i18n';

interface Props {
  role: string | null;
  permissions: PermissionsState;
  children: ReactNode;
}

export function AdminGate({ role, permissions, children }: Props) {
  if (role === 'owner' || role === 'manager' || permissions.has('desktop.admin.panel'))
    return <>{children}</>;
  const centred = 'flex h-full items-center justify-center text-base';
  if (permissions.isLoading)
    return <div className={`${centred} text-bc-text-muted`}>{t('common.loading')}</div>;
  if (permissions.error) {
    return (
      <div className={`${centred} text-bc-danger`}>
        {t('shell.permissionsFailed', { reason: permissions.error })}
      </div>
    );
  }
  return (
    <div className={`${centred} text-bc-text-muted`}>{t('shell.accessDeniedRequiresAdmin')}</div>
  );
}
