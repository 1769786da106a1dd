// The command palette as it is drawn: a field over every view, and under it
// the matching actions, places, chats, people, projects and messages. The
// arrow keys move through the rows, Enter opens one, Escape closes.

import * as RadixDialog from '@radix-ui/react-dialog';
import {
  ArrowRight,
  FolderClosed,
  MessageCircle,
  MessageSquare,
  MoreHorizontal,
  Settings,
  User,
  Users,
  Zap,
  type LucideIcon,
} from 'lucide-react';
import { Fragment, useEffect, type KeyboardEvent } from 'react';

import { Input } from '../ui/Field';
import { t } from '../ui/i18n';
import { cn } from '../ui/cn';
import {
  flatten,
  itemKey,
  moveActive,
  snippetText,
  type PaletteItem,
  type PaletteSection,
} from './model';

export interface PaletteViewProps {
  query: string;
  onQuery(query: string): void;
  sections: readonly PaletteSection[];
  /** The row the keyboard is on (-1: none). */
  active: number;
  onActive(index: number): void;
  onChoose(item: PaletteItem): void;
  onClose(): void;
  /** Message search is under way. */
  searching: boolean;
  /** A note on the messages searched (the server's only, or a failure). */
  messageNote: string | null;
  /** More message hits can be asked for. */
  onMoreMessages?(): void;
}

const ICONS: Record<PaletteItem['kind'], LucideIcon> = {
  action: Zap,
  view: ArrowRight,
  settings: Settings,
  chat: MessageSquare,
  person: User,
  project: FolderClosed,
  message: MessageCircle,
};

const HEADINGS: Record<PaletteSection['id'], string> = {
  go: 'palette.goTo',
  chats: 'palette.chats',
  people: 'palette.people',
  projects: 'palette.projects',
  messages: 'palette.messages',
};

const rowId = (i: number) => `palette-row-${i}`;

export function PaletteView(p: PaletteViewProps) {
  const rows = flatten(p.sections);
  const count = rows.length + (p.onMoreMessages ? 1 : 0);
  const moreIndex = p.onMoreMessages ? rows.length : -1;

  useEffect(() => {
    if (p.active >= 0)
      document.getElementById(rowId(p.active))?.scrollIntoView({ block: 'nearest' });
  }, [p.active]);

  const choose = (index: number) => {
    if (index === moreIndex) p.onMoreMessages?.();
    else if (rows[index]) p.onChoose(rows[index]);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      p.onActive(moveActive(p.active, e.key === 'ArrowDown' ? 1 : -1, count));
    } else if (e.key === 'PageDown' || e.key === 'PageUp') {
      const step = e.key === 'PageDown' ? 5 : -5;
      p.onActive(Math.max(0, Math.min(count - 1, (p.active < 0 ? 0 : p.active) + step)));
    } else if (e.key === 'Enter') {
      choose(p.active < 0 ? 0 : p.active);
    } else return;
    e.preventDefault();
  };

  let index = 0;
  const typed = p.query.trim();
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && p.onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <RadixDialog.Content
          data-testid="palette"
          aria-describedby={undefined}
          className="fixed top-[12vh] left-1/2 z-50 flex max-h-[70vh] w-[min(92vw,40rem)] -translate-x-1/2 flex-col overflow-hidden rounded-lg border border-bc-border bg-bc-surface text-bc-text shadow-xl"
        >
          <RadixDialog.Title className="sr-only">{t('palette.title')}</RadixDialog.Title>
          <div className="border-b border-bc-border p-2">
            <Input
              autoFocus
              role="combobox"
              aria-expanded={count > 0}
              aria-controls="palette-rows"
              aria-activedescendant={p.active >= 0 ? rowId(p.active) : undefined}
              aria-label={t('palette.title')}
              placeholder={t('palette.placeholder')}
              value={p.query}
              onChange={(e) => p.onQuery(e.target.value)}
              onKeyDown={onKeyDown}
              className="w-full border-none bg-transparent text-md shadow-none focus:ring-0"
            />
          </div>
          <div
            id="palette-rows"
            role="listbox"
            aria-label={t('palette.results')}
            className="min-h-0 flex-1 overflow-y-auto p-1.5"
          >
            {p.sections.map((section) => (
              <div key={section.id} role="group" aria-labelledby={`palette-group-${section.id}`}>
                <div
                  id={`palette-group-${section.id}`}
                  aria-hidden
                  className="px-2 pt-2 pb-1 text-2xs font-semibold tracking-wide text-bc-text-muted uppercase"
                >
                  {t(HEADINGS[section.id])}
                </div>
                {section.items.map((item) => {
                  const i = index++;
                  return (
                    <PaletteRow
                      key={itemKey(item)}
                      id={rowId(i)}
                      item={item}
                      active={i === p.active}
                      onHover={() => p.onActive(i)}
                      onChoose={() => choose(i)}
                    />
                  );
                })}
              </div>
            ))}
            {p.onMoreMessages && (
              <div
                id={rowId(moreIndex)}
                role="option"
                aria-selected={p.active === moreIndex}
                onMouseMove={() => p.onActive(moreIndex)}
                onClick={() => choose(moreIndex)}
                className={cn(
                  'flex cursor-default items-center gap-2 rounded px-2 py-1.5 text-sm text-bc-text-muted',
                  p.active === moreIndex && 'bg-bc-accent-light text-bc-text',
                )}
              >
                <MoreHorizontal size={14} aria-hidden />
                {t('palette.moreMessages')}
              </div>
            )}
            {count === 0 && typed && !p.searching && (
              <p className="px-2 py-6 text-center text-sm text-bc-text-muted">
                {t('palette.nothingFound', { text: typed })}
              </p>
            )}
          </div>
          <div className="flex items-center gap-3 border-t border-bc-border px-3 py-1.5 text-xs text-bc-text-muted">
            <span className="flex-1" role="status">
              {p.searching ? t('palette.searching') : (p.messageNote ?? '')}
            </span>
            <span>{t('palette.keys')}</span>
          </div>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

function PaletteRow({
  id,
  item,
  active,
  onHover,
  onChoose,
}: {
  id: string;
  item: PaletteItem;
  active: boolean;
  onHover(): void;
  onChoose(): void;
}) {
  const Icon = item.kind === 'chat' && item.team ? Users : ICONS[item.kind];
  // Muted text does not keep its contrast on the chosen row's tint.
  const muted = active ? 'text-bc-text' : 'text-bc-text-muted';
  return (
    <div
      id={id}
      role="option"
      aria-selected={active}
      data-palette-row={item.kind}
      onMouseMove={onHover}
      onClick={onChoose}
      className={cn(
        'flex cursor-default items-start gap-2 rounded px-2 py-1.5 text-base',
        active && 'bg-bc-accent-light',
      )}
    >
      <Icon size={14} aria-hidden className="mt-1 shrink-0 text-bc-text-muted" />
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2">
          <span className={cn('truncate', active && 'text-bc-accent')}>{item.label}</span>
          {'detail' in item && item.detail && (
            <span className={cn('truncate text-xs', muted)}>{item.detail}</span>
          )}
          {item.kind === 'action' && item.keys && (
            <kbd className={cn('ml-auto shrink-0 font-mono text-xs', muted)}>{item.keys}</kbd>
          )}
        </div>
        {item.kind === 'message' && (
          <p className={cn('line-clamp-2 text-sm', muted)} data-snippet="">
            {item.hit.snippet.map((part, i) =>
              part.match ? (
                <mark key={i} className="rounded-sm bg-bc-mark px-0.5 text-bc-mark-text">
                  {snippetText(part.text)}
                </mark>
              ) : (
                <Fragment key={i}>{snippetText(part.text)}</Fragment>
              ),
            )}
          </p>
        )}
      </div>
    </div>
  );
}
