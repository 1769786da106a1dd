// What protects a conversation's messages, shown in its header: the
// account's encryption mode, followed live; and a notice in the thread
// when it changes while the conversation is open. In a narrow header
// (a container query) the badge keeps only its icon; the label stays for
// screen readers and in the tooltip.

import { queryOptions, useQuery, useQueryClient } from '@tanstack/react-query';
import { Lock, LockOpen, ShieldCheck } from 'lucide-react';
import { useState } from 'react';

import { useTableChanges } from '../backend/realtime';
import { e2ee, type EncryptionMode } from '../crypto';
import { key } from '../data/keys';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

export const protectionQuery = (accountId: string) =>
  queryOptions({
    queryKey: key('encryption-mode', accountId),
    queryFn: () => e2ee.mode(accountId),
    staleTime: 30_000,
  });

const LABELS: Record<EncryptionMode, string> = {
  rls_only: 'protection.notE2ee',
  full_e2ee: 'protection.e2ee',
  compliance_e2ee: 'protection.compliance',
};

export function protectionLabel(mode: EncryptionMode): string {
  return t(LABELS[mode]);
}

/** The account's mode, read again whenever its settings row changes. */
export function useProtection(accountId: string): EncryptionMode | null {
  const queries = useQueryClient();
  const mode = useQuery(protectionQuery(accountId));
  useTableChanges(
    `chat-settings:${accountId}`,
    { event: '*', table: 'desktop_chat_settings', filter: `account_id=eq.${accountId}` },
    () => void queries.invalidateQueries({ queryKey: protectionQuery(accountId).queryKey }),
  );
  return mode.data ?? null;
}

export function ProtectionBadge({ mode }: { mode: EncryptionMode | null }) {
  if (!mode) return null;
  const Icon = mode === 'rls_only' ? LockOpen : mode === 'compliance_e2ee' ? ShieldCheck : Lock;
  return (
    <span
      data-protection={mode}
      title={t(`${LABELS[mode]}Hint`)}
      className={`inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-xs ${
        mode === 'rls_only'
          ? 'bg-bc-surface-alt text-bc-text-muted'
          : 'bg-bc-accent-light text-bc-accent'
      }`}
    >
      <Icon size={11} aria-hidden />
      <span className="sr-only @md:not-sr-only">{protectionLabel(mode)}</span>
    </span>
  );
}

/** "Protection changed to …" while the conversation is open, once per change. */
export function ProtectionNotice({ mode }: { mode: EncryptionMode | null }) {
  const [seen, setSeen] = useState(mode);
  const [changed, setChanged] = useState<EncryptionMode | null>(null);
  if (mode !== seen) {
    setSeen(mode);
    if (seen && mode) setChanged(mode);
  }
  if (!changed) return null;
  return (
    <div
      role="status"
      data-protection-changed={changed}
      className="flex items-center gap-2 border-b border-bc-border bg-bc-warning-light px-4 py-1.5 text-sm text-bc-text"
    >
      <span className="flex-1">
        {t('protection.changed', { protection: protectionLabel(changed) })}
      </span>
      <Button
        variant="row"
        size="none"
        className="text-xs underline"
        onClick={() => setChanged(null)}
      >
        {t('common.dismiss')}
      </Button>
    </div>
  );
}
