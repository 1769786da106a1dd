// A labelled line across a list: where a day begins, where the unread
// messages begin.

import { formatDate, localDay } from '../lib/format';
import { cn } from './cn';
import { t } from './i18n';

/** "Today", "Yesterday" or the date of a local calendar day ("2026-12-17"). */
export function dayLabel(day: string, now = new Date()): string {
  if (day === localDay(now)) return t('chat.today');
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (day === localDay(yesterday)) return t('chat.yesterday');
  const [y, m, d] = day.split('-').map(Number);
  return formatDate(new Date(y!, m! - 1, d!), day);
}

export function Divider({
  label,
  tone = 'muted',
  as: Tag = 'div',
}: {
  label: string;
  tone?: 'muted' | 'accent';
  /** "li" inside a list. */
  as?: 'div' | 'li';
}) {
  const accent = tone === 'accent';
  return (
    <Tag
      role="separator"
      aria-label={label}
      data-slot="divider"
      className="flex items-center gap-3 py-1"
    >
      <span className={cn('h-px flex-1', accent ? 'bg-bc-accent' : 'bg-bc-border')} aria-hidden />
      <span
        className={cn('text-xs font-medium', accent ? 'text-bc-accent' : 'text-bc-text-muted')}
        aria-hidden
      >
        {label}
      </span>
      <span className={cn('h-px flex-1', accent ? 'bg-bc-accent' : 'bg-bc-border')} aria-hidden />
    </Tag>
  );
}

/** Where a local calendar day begins. */
export function DayDivider({ day, as }: { day: string; as?: 'div' | 'li' }) {
  return <Divider label={dayLabel(day)} as={as} />;
}
