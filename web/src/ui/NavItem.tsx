// An entry of a navigation list: its icon (with an unread dot), its label
// when the list is expanded, and the current page marked.

import type { LucideIcon } from 'lucide-react';

import { Button } from './Button';
import { cn } from './cn';

export interface NavItemProps {
  icon: LucideIcon;
  label: string;
  active: boolean;
  /** Whether the label shows (a collapsed list shows icons with tooltips). */
  expanded: boolean;
  unread?: boolean;
  /** A test hook for the unread dot. */
  unreadId?: string;
  onSelect(): void;
}

export function NavItem({
  icon: Icon,
  label,
  active,
  expanded,
  unread = false,
  unreadId,
  onSelect,
}: NavItemProps) {
  return (
    <Button
      data-slot="nav-item"
      variant="row"
      size="none"
      aria-current={active ? 'page' : undefined}
      title={expanded ? undefined : label}
      onClick={onSelect}
      className={cn(
        'relative flex h-9 w-full items-center gap-3 rounded-md px-[15px] text-left text-base',
        active
          ? 'bg-bc-surface-active font-medium text-bc-accent'
          : 'text-bc-text hover:bg-bc-surface-hover',
      )}
    >
      <span data-slot="nav-item-icon" className="relative">
        <Icon
          size={18}
          strokeWidth={1.8}
          className={active ? 'text-bc-accent' : 'text-bc-text-muted'}
        />
        {unread && (
          <span
            data-testid={unreadId}
            className="absolute -right-1 -top-1 h-[7px] w-[7px] rounded-full bg-bc-accent ring-2 ring-bc-surface"
          />
        )}
      </span>
      {expanded && <span className="flex-1 truncate">{label}</span>}
      {expanded && unread && <span className="h-2 w-2 rounded-full bg-bc-accent" />}
    </Button>
  );
}
