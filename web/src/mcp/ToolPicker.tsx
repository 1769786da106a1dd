// The tool picker of the AI chat composer: the account's tools, filtered by
// name or description; tools that need a higher role are shown disabled.

import { Plug, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { toolAllowed, type Tool } from '../services/hub';
import { Input } from '../ui/Field';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

export function ToolPicker({
  tools,
  onChoose,
  onClose,
}: {
  tools: Tool[];
  onChoose(name: string): void;
  onClose(): void;
}) {
  const [filter, setFilter] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const f = filter.toLowerCase();
  const shown = tools.filter(
    (t) => t.name.toLowerCase().includes(f) || t.description.toLowerCase().includes(f),
  );
  return (
    <div
      role="dialog"
      aria-label={t('nav.mcpTools')}
      className="mb-2 max-h-72 overflow-hidden rounded-lg border border-bc-border bg-bc-surface shadow-lg"
    >
      <div className="flex items-center gap-2 border-b border-bc-border px-3 py-2">
        <Plug size={14} className="text-bc-accent" aria-hidden />
        <span className="text-base font-semibold">{t('nav.mcpTools')}</span>
        <span className="flex-1" />
        <Button
          variant="row"
          size="none"
          aria-label={t('tools.close')}
          onClick={onClose}
          className="rounded p-0.5 hover:bg-bc-surface-hover"
        >
          <X size={13} aria-hidden />
        </Button>
      </div>
      <div className="px-3 py-2">
        <Input
          fieldSize="sm"
          ref={field}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t('tools.filterTools')}
          aria-label={t('tools.filterToolsLabel')}
          className="h-7 w-full rounded-md border border-bc-border bg-bc-surface px-2 text-sm outline-none focus:border-bc-accent"
        />
      </div>
      <ul className="max-h-48 overflow-y-auto pb-1">
        {shown.map((t) => {
          const allowed = toolAllowed(t);
          return (
            <li key={t.name}>
              <Button
                variant="row"
                size="none"
                disabled={!allowed}
                title={allowed ? undefined : `Requires ${t.requiredRole} role`}
                onClick={() => onChoose(t.name)}
                className="flex w-full items-start gap-2 px-3 py-1.5 text-left hover:bg-bc-surface-hover disabled:cursor-not-allowed disabled:opacity-50"
              >
                <Plug size={13} className="mt-0.5 shrink-0 text-bc-accent" aria-hidden />
                <span className="min-w-0 flex-1">
                  <span className="block font-mono text-sm font-medium">{t.name}</span>
                  <span className="block truncate text-xs text-bc-text-muted">{t.description}</span>
                </span>
                <span className="shrink-0 text-2xs text-bc-text-muted">{t.namespace}</span>
              </Button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
