// The card that opens from the status bar: the AI channel at a glance, the
// offline queue's counts, shortcuts to four views, the version.

import { useEffect, useState, type ReactNode } from 'react';

import { outbox } from '../bridge/commands';
import { appInfo } from '../bridge/desktop';
import { navigate } from '../navigation/store';
import { useUiStore } from '../state/uiStore';
import { t } from '../ui/i18n';
import { Logo } from '../ui/Logo';
import { Popover } from '../ui/Popover';
import { logFailure } from '../lib/errors';
import { Button } from '../ui/Button';

interface Reads {
  ai: string;
  version: string | null;
  counts: { pending: number; in_flight: number; failed_terminal: number } | null;
}

const SHORTCUTS: [string, string][] = [
  ['audit-log', 'nav.auditLog'],
  ['settings', 'nav.settings'],
  ['mcp-tools', 'nav.mcpTools'],
  ['admin', 'nav.adminPanel'],
];

/** The three reads made each time the panel opens, side by side. */
function useReads(open: boolean): Reads {
  const [reads, setReads] = useState<Reads>({ ai: 'offline', version: null, counts: null });
  useEffect(() => {
    if (!open) return;
    let live = true;
    const set = (patch: Partial<Reads>) => live && setReads((r) => ({ ...r, ...patch }));
    outbox
      .connectionState()
      .then((s) => set({ ai: s.ai }))
      .catch(() => set({ ai: 'offline' }));
    appInfo()
      .then((info) => set({ version: info.version }))
      .catch(logFailure('[outbox] Reading the app version failed'));
    outbox
      .status()
      .then((counts) => set({ counts }))
      .catch(() => set({ counts: null }));
    return () => {
      live = false;
    };
  }, [open]);
  return reads;
}

function Line({ lit, name, text }: { lit: boolean; name: string; text: string }) {
  return (
    <div className="flex items-center gap-2 text-sm">
      <span
        aria-hidden
        className={`h-1.5 w-1.5 rounded-full ${lit ? 'bg-bc-accent' : 'bg-bc-text-muted/40'}`}
      />
      <span className="flex-1">{name}</span>
      <span className="text-bc-text-muted">{text}</span>
    </div>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return (
    <h3 className="text-2xs font-semibold tracking-wide text-bc-text-muted uppercase">
      {children}
    </h3>
  );
}

export function StatusPanel({
  open,
  onOpenChange,
  trigger,
  email,
  toolLines,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  trigger: ReactNode;
  email: string;
  /** The taint-level and tool-hub lines and the active tools, from the tools view. */
  toolLines?: ReactNode;
}) {
  const { ai, version, counts } = useReads(open);
  const model = useUiStore((s) => s.selectedModelId);
  const online = ai === 'online';
  const queued =
    counts && (counts.pending > 0 || counts.in_flight > 0 || counts.failed_terminal > 0);

  return (
    <Popover
      open={open}
      onOpenChange={onOpenChange}
      trigger={trigger}
      side="top"
      align="start"
      width={300}
      label={t('outbox.statusPanel')}
    >
      <div className="-m-3 flex flex-col">
        <div className="flex items-center gap-2 rounded-t-lg bg-bc-accent px-3 py-2.5 text-bc-accent-fg">
          <Logo size={20} />
          <div className="flex flex-col">
            <span className="text-base font-semibold">{t('outbox.brindlecot')}</span>
            <span className="text-xs opacity-90">
              {online ? 'All systems operational' : `AI channel: ${ai}`}
            </span>
          </div>
        </div>
        <div className="flex flex-col gap-3 p-3">
          <section className="flex flex-col gap-1.5">
            <Heading>{t('outbox.connectionStatus')}</Heading>
            <Line
              lit={online || ai === 'degraded'}
              name="Varnel Gateway"
              text={online ? 'Connected · inspecting' : ai}
            />
            <Line lit={online} name="AI Provider" text={model ?? 'default'} />
            {toolLines}
          </section>
          {queued && (
            <section className="flex flex-col gap-1 text-sm">
              <Heading>{t('outbox.offlineQueue')}</Heading>
              {counts.pending > 0 && (
                <div className="flex justify-between">
                  <span>{t('outbox.pendingLabel')}</span>
                  <span>{counts.pending}</span>
                </div>
              )}
              {counts.in_flight > 0 && (
                <div className="flex justify-between">
                  <span>{t('outbox.sending')}</span>
                  <span>{counts.in_flight}</span>
                </div>
              )}
              {counts.failed_terminal > 0 && (
                <div className="flex justify-between text-bc-danger">
                  <span>{t('outbox.failedLabel')}</span>
                  <span>{counts.failed_terminal}</span>
                </div>
              )}
            </section>
          )}
          <div className="grid grid-cols-2 gap-1.5">
            {SHORTCUTS.map(([view, key]) => (
              <Button
                variant="row"
                size="none"
                key={view}
                type="button"
                onClick={() => {
                  navigate(view);
                  onOpenChange(false);
                }}
                className="rounded-md border border-bc-border px-2 py-1.5 text-left text-sm hover:bg-bc-surface-hover"
              >
                {t(key)}
              </Button>
            ))}
          </div>
        </div>
        <div className="flex justify-between border-t border-bc-border px-3 py-2 text-xs text-bc-text-muted">
          <span>{t('outbox.version', { version: version ?? '…' })}</span>
          <span className="truncate pl-2">{email}</span>
        </div>
      </div>
    </Popover>
  );
}
