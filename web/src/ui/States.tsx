// The states every view shows the same way: nothing there yet, loading,
// and a failure with its message (and a way to try again).

import type { LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';

import { Button } from './Button';
import { t } from './i18n';

export function EmptyState({
  icon: Icon,
  title,
  children,
}: {
  icon?: LucideIcon;
  title: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center text-bc-text-muted">
      {Icon && <Icon size={32} strokeWidth={1.5} aria-hidden />}
      <p className="text-md font-medium text-bc-text">{title}</p>
      {children && <div className="max-w-sm text-sm">{children}</div>}
    </div>
  );
}

/** The "Loading…" line; `centred` fills its container. */
export function Loading({ centred = false, text }: { centred?: boolean; text?: string }) {
  const line = (
    <p role="status" className="text-base text-bc-text-muted">
      {text ?? t('common.loading')}
    </p>
  );
  return centred ? <div className="flex h-full items-center justify-center p-6">{line}</div> : line;
}

/** A failure in the destructive colours, with "Retry" when `onRetry` is given. */
export function ErrorBox({
  message,
  onRetry,
  className = '',
}: {
  message: string;
  onRetry?: () => void;
  className?: string;
}) {
  return (
    <div
      role="alert"
      className={`flex items-start gap-3 rounded-md border border-bc-danger/40 bg-bc-danger-light px-3 py-2 text-sm text-bc-danger ${className}`}
    >
      <span className="flex-1 break-words">{message}</span>
      {onRetry && (
        <Button size="sm" variant="danger-outline" onClick={onRetry}>
          {t('common.retry')}
        </Button>
      )}
    </div>
  );
}
