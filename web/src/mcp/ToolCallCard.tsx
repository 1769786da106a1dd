// One tool call in the AI chat: the tool, its compliance verdict, the
// masked arguments and what came back (or why nothing did).

import {
  AlertCircle,
  AlertTriangle,
  Check,
  Plug,
  ShieldAlert,
  ShieldOff,
  type LucideIcon,
} from 'lucide-react';

import { maskArguments, type ToolResult } from '../services/hub';
import { t } from '../ui/i18n';

export interface ToolCall {
  id: string;
  /** The chat it was made in, and the row it followed there (null: none). */
  chatId: string | null;
  afterId: string | null;
  name: string;
  args: unknown;
  result?: ToolResult;
  loading: boolean;
}

const BADGES: Record<string, { label: string; className: string; icon: LucideIcon }> = {
  WARN: { label: 'Warning', className: 'bg-bc-warning-light text-bc-warning', icon: AlertTriangle },
  SANITISE: {
    label: 'Sanitised',
    className: 'bg-orange-100 text-orange-700 dark:bg-orange-950 dark:text-orange-300',
    icon: ShieldAlert,
  },
  BLOCK: { label: 'Blocked', className: 'bg-bc-danger-light text-bc-danger', icon: ShieldOff },
};

export const BLOCKED_TEXT = 'This tool invocation was blocked by compliance policy.';
export const AWAITING_TEXT = 'Awaiting human oversight approval';

/** The verdict's badge (none for PASS or no verdict), with the category after it. */
export function VerdictBadge({ verdict, category }: { verdict?: string; category?: string }) {
  const badge = verdict ? BADGES[verdict] : undefined;
  if (!badge) return null;
  return (
    <span
      data-verdict={verdict}
      className={`ml-auto inline-flex items-center gap-1 rounded px-1.5 py-px text-xs font-medium ${badge.className}`}
    >
      <badge.icon size={12} aria-hidden />
      {badge.label}
      {category ? ` · ${category}` : ''}
    </span>
  );
}

/** The call's arguments, masked, in a small scrolling box. */
export function ToolInput({ args }: { args: unknown }) {
  return (
    <div>
      <p className="text-xs font-medium text-bc-text-muted uppercase">{t('tools.input')}</p>
      <pre className="max-h-24 overflow-auto rounded bg-bc-surface-alt px-2 py-1.5 text-sm">
        {JSON.stringify(maskArguments(args), null, 2)}
      </pre>
    </div>
  );
}

function itemText(item: { text?: unknown }): string {
  return typeof item.text === 'string' ? item.text : JSON.stringify(item, null, 2);
}

function Body({ call }: { call: ToolCall }) {
  const r = call.result;
  if (call.loading)
    return <p className="animate-pulse text-sm text-bc-text-muted">{t('common.loading')}</p>;
  if (r?.checkpointPending) {
    return (
      <p className="flex items-center gap-1.5 text-sm text-bc-warning">
        <AlertCircle size={13} aria-hidden />
        {AWAITING_TEXT}
      </p>
    );
  }
  if (r?.taintVerdict === 'BLOCK') {
    return <p className="text-sm text-bc-danger">{r.taintMessage || BLOCKED_TEXT}</p>;
  }
  if (!r) return null;
  return (
    <div className="flex flex-col gap-1.5">
      <p className="text-xs font-medium text-bc-text-muted uppercase">{t('tools.result')}</p>
      {r.isError ? (
        <div className="rounded border border-bc-danger/40 bg-bc-danger-light px-2 py-1.5 text-sm whitespace-pre-wrap text-bc-danger">
          {r.content.map(itemText).join('\n')}
        </div>
      ) : (
        r.content.map((item, i) => (
          <pre
            key={i}
            className="max-h-48 overflow-auto rounded bg-bc-surface-alt px-2 py-1.5 text-sm whitespace-pre-wrap"
          >
            {itemText(item)}
          </pre>
        ))
      )}
      {r.taintVerdict === 'PASS' && (
        <p className="flex items-center gap-1 text-xs text-bc-accent">
          <Check size={12} aria-hidden />
          {t('tools.varnelInspectionPassed')}
        </p>
      )}
    </div>
  );
}

export function ToolCallCard({ call }: { call: ToolCall }) {
  return (
    <div
      data-tool-call={call.id}
      className="mb-4 overflow-hidden rounded-lg border border-bc-border bg-bc-surface"
    >
      <div className="flex items-center gap-2 bg-bc-surface-alt px-3 py-2 text-base">
        <Plug size={14} className="text-bc-accent" aria-hidden />
        <span className="font-mono font-medium">{call.name}</span>
        <VerdictBadge verdict={call.result?.taintVerdict} category={call.result?.taintCategory} />
      </div>
      <div className="flex flex-col gap-2 px-3 py-2">
        <ToolInput args={call.args} />
        <Body call={call} />
      </div>
    </div>
  );
}
