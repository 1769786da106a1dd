// The undo offer after an action that can be taken back (a dismissal, an
// archive): one at a time at the bottom of the window, for a few seconds.
// `offerUndo` from anywhere; the shell renders `<UndoToast />` once.

import { useEffect, useState } from 'react';
import { create } from 'zustand';

import { errorText } from '../lib/errors';
import { Button } from './Button';
import { t } from './i18n';

export const UNDO_FOR_MS = 8000;

interface Offer {
  id: number;
  message: string;
  undo(): Promise<unknown>;
}

interface UndoState {
  offer: Offer | null;
  show(message: string, undo: () => Promise<unknown>): void;
  clear(id?: number): void;
}

let next = 0;

export const useUndo = create<UndoState>()((set) => ({
  offer: null,
  show: (message, undo) => set({ offer: { id: ++next, message, undo } }),
  clear: (id) => set((s) => (id === undefined || s.offer?.id === id ? { offer: null } : s)),
}));

export function offerUndo(message: string, undo: () => Promise<unknown>): void {
  useUndo.getState().show(message, undo);
}

export function UndoToast() {
  const offer = useUndo((s) => s.offer);
  const clear = useUndo((s) => s.clear);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ id: number; text: string } | null>(null);
  const id = offer?.id;
  useEffect(() => {
    if (id === undefined) return;
    const timer = setTimeout(() => clear(id), UNDO_FOR_MS);
    return () => clearTimeout(timer);
  }, [id, clear]);
  if (!offer) return null;
  const failed = error?.id === offer.id ? error.text : null;
  const undo = async () => {
    setBusy(true);
    try {
      await offer.undo();
      clear(offer.id);
    } catch (e) {
      setError({ id: offer.id, text: errorText(e) || t('undo.failed') });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      role="status"
      className="fixed bottom-10 left-1/2 z-50 flex -translate-x-1/2 items-center gap-3 rounded-md border border-bc-border bg-bc-surface px-4 py-2 text-base text-bc-text shadow-lg"
    >
      <span>{failed ?? offer.message}</span>
      <Button size="sm" variant="outline" disabled={busy} onClick={() => void undo()}>
        {t('undo.undo')}
      </Button>
      <Button size="sm" variant="ghost" onClick={() => clear(offer.id)}>
        {t('common.dismiss')}
      </Button>
    </div>
  );
}
