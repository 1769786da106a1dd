// The count of unread messages beside a conversation in a list; nothing at zero.

import { t } from '../ui/i18n';

export function UnreadCount({ count }: { count: number }) {
  if (count <= 0) return null;
  return (
    <span
      aria-label={t('messaging.unreadCount', { count })}
      className="flex h-[18px] min-w-[18px] items-center justify-center rounded-full bg-bc-accent px-1 text-2xs font-semibold text-bc-accent-fg"
    >
      {count}
    </span>
  );
}
