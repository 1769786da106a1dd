// The side bar: 48 px wide, 200 px while the pointer is over it; the view
// groups, the settings item and the account selector.

import { PanelLeft } from 'lucide-react';
import { useState } from 'react';

import { Select } from '../ui/Field';
import { Logo } from '../ui/Logo';
import { NavItem } from '../ui/NavItem';
import { t } from '../ui/i18n';
import { SETTINGS_VIEW, VIEW_GROUPS, type ViewId, type ViewDef } from '../navigation/views';

export interface SidebarAccount {
  id: string;
  name: string;
}

interface Props {
  activeView: ViewId;
  onNavigate(view: ViewId): void;
  accounts: SidebarAccount[];
  activeAccountId: string | null;
  onSwitchAccount(id: string): void;
  unread?: Partial<Record<ViewId, boolean>>;
}

export function Sidebar({
  activeView,
  onNavigate,
  accounts,
  activeAccountId,
  onSwitchAccount,
  unread = {},
}: Props) {
  const [hovered, setHovered] = useState(false);
  const expanded = hovered;

  const item = (view: ViewDef) => {
    const active = view.id === activeView;
    const label = t(view.labelKey);
    return (
      <NavItem
        key={view.id}
        icon={view.icon}
        label={label}
        active={active}
        expanded={expanded}
        unread={!!unread[view.id]}
        unreadId={`unread-${view.id}`}
        onSelect={() => onNavigate(view.id)}
      />
    );
  };

  const teamAccounts = accounts;
  const selector =
    teamAccounts.length > 1 ? (
      <Select
        fieldSize="sm"
        aria-label={t('auth.switchAccount')}
        value={activeAccountId ?? ''}
        onChange={(e) => onSwitchAccount(e.target.value)}
        className="h-auto min-w-0 flex-1 truncate rounded px-0"
      >
        {teamAccounts.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </Select>
    ) : (
      <span className="truncate text-base font-semibold text-bc-text">
        {teamAccounts[0]?.name ?? t('app.name')}
      </span>
    );

  return (
    <nav
      aria-label={t('shell.main')}
      data-expanded={expanded}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      style={{ width: expanded ? 200 : 48, transition: 'width 200ms ease-in-out' }}
      className="flex shrink-0 flex-col overflow-hidden border-r border-bc-border bg-bc-surface"
    >
      <div className="flex h-12 shrink-0 items-center gap-2 px-[13px]">
        <span className="shrink-0">
          <Logo size={22} />
        </span>
        {expanded && selector}
      </div>
      <div className="flex flex-1 flex-col gap-1 overflow-y-auto px-0">
        {VIEW_GROUPS.map((group, i) => (
          <div
            key={group.headingKey}
            className={i > 0 ? 'border-t border-bc-border-light pt-1' : ''}
          >
            {expanded && (
              <div className="px-4 pb-1 pt-2 text-2xs uppercase tracking-wide text-bc-text-muted">
                {t(group.headingKey)}
              </div>
            )}
            {group.views.map(item)}
          </div>
        ))}
      </div>
      <div className="border-t border-bc-border-light py-1">
        {item(SETTINGS_VIEW)}
        <div
          className="flex h-9 items-center gap-3 px-[15px] text-sm text-bc-text-muted"
          aria-hidden="true"
        >
          <PanelLeft size={18} strokeWidth={1.8} />
          {expanded && <span>{t('nav.collapse', 'Collapse')}</span>}
        </div>
      </div>
    </nav>
  );
}
