// Modal dialogs on Radix primitives (focus trap, Escape, labelling): a
// general dialog and the confirmation every destructive action asks for.

import * as AlertDialog from '@radix-ui/react-alert-dialog';
import * as RadixDialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { useState, type CSSProperties, type MouseEvent, type ReactNode } from 'react';

import { errorText } from '../lib/errors';
import { Button, buttonClass } from './Button';
import { t } from './i18n';

const overlay = 'fixed inset-0 z-40 bg-black/40';
const panel =
  'fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[min(92vw,var(--dialog-width))] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-auto rounded-lg border border-bc-border bg-bc-surface p-5 text-bc-text shadow-xl';

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  width = 440,
  children,
  footer,
  dismissible = true,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: string;
  width?: number;
  children?: ReactNode;
  footer?: ReactNode;
  /**
   * False while closing would lose something: Escape, a click outside and
   * the close button do nothing, and only the footer's actions go on.
   */
  dismissible?: boolean;
}) {
  const hold = (e: Event) => {
    if (!dismissible) e.preventDefault();
  };
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className={overlay} />
        <RadixDialog.Content
          className={panel}
          style={{ '--dialog-width': `${width}px` } as CSSProperties}
          onEscapeKeyDown={hold}
          onInteractOutside={hold}
        >
          <div className="flex items-start gap-2">
            <RadixDialog.Title className="flex-1 text-lg font-semibold">{title}</RadixDialog.Title>
            {dismissible && (
              <RadixDialog.Close
                aria-label={t('common.close', 'Close')}
                className={buttonClass('ghost', 'icon')}
              >
                <X size={14} />
              </RadixDialog.Close>
            )}
          </div>
          {description ? (
            <RadixDialog.Description className="text-sm text-bc-text-muted">
              {description}
            </RadixDialog.Description>
          ) : (
            <RadixDialog.Description className="sr-only">{title}</RadixDialog.Description>
          )}
          {children}
          {footer && <div className="flex justify-end gap-2 pt-1">{footer}</div>}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

export interface ConfirmProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: string;
  confirmLabel?: string;
  /** Styles the confirming button as destructive. */
  destructive?: boolean;
  /**
   * Runs on confirmation. While its promise is pending both buttons are
   * disabled; the dialog closes when it settles without throwing, and shows
   * the failure's message when it throws.
   */
  onConfirm(): unknown;
}

export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  description,
  confirmLabel = t('common.confirm'),
  destructive = false,
  onConfirm,
}: ConfirmProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const change = (next: boolean) => {
    if (busy) return;
    if (!next) setError(null);
    onOpenChange(next);
  };
  const confirm = async (e: MouseEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await onConfirm();
      setBusy(false);
      onOpenChange(false);
    } catch (failure) {
      setBusy(false);
      setError(errorText(failure));
    }
  };
  return (
    <AlertDialog.Root open={open} onOpenChange={change}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={overlay} />
        <AlertDialog.Content
          className={panel}
          style={{ '--dialog-width': '400px' } as CSSProperties}
        >
          <AlertDialog.Title className="text-lg font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description
            className={description ? 'text-base text-bc-text-muted' : 'sr-only'}
          >
            {description ?? title}
          </AlertDialog.Description>
          {error && (
            <p role="alert" className="text-sm text-bc-danger">
              {error}
            </p>
          )}
          <div className="flex justify-end gap-2 pt-1">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" disabled={busy}>
                {t('common.cancel')}
              </Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button
                variant={destructive ? 'danger' : 'primary'}
                disabled={busy}
                onClick={(e) => void confirm(e)}
              >
                {confirmLabel}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
