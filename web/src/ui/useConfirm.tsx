// One confirmation dialog for a component's destructive actions: `ask`
// opens it with what the action will do; `dialog` is rendered once.

import { useState, type ReactNode } from 'react';

import { ConfirmDialog, type ConfirmProps } from './Dialog';

export type ConfirmRequest = Omit<ConfirmProps, 'open' | 'onOpenChange'>;

export function useConfirm(): { ask(request: ConfirmRequest): void; dialog: ReactNode } {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const dialog = request ? (
    <ConfirmDialog open onOpenChange={(open) => !open && setRequest(null)} {...request} />
  ) : null;
  return { ask: setRequest, dialog };
}
