// The "notifications" view: the account's notifications with their type,
// time and link, dismissal one by one or all at once, and the panel of the
// user's notification preferences.

import { useQuery } from '@tanstack/react-query';
import { Bell, X } from 'lucide-react';
import { useState } from 'react';

import { openUrl } from '../bridge/desktop';
import { buildConfig } from '../config';
import { errorText, logFailure } from '../lib/errors';
import { formatDateTime } from '../lib/format';
import { navigate, parseAppLink, useNavigation } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { Badge, type BadgeTone } from '../ui/Badge';
import { Button } from '../ui/Button';
import { FormError, Input, Select, Checkbox } from '../ui/Field';
import { EmptyState, ErrorBox, Loading } from '../ui/States';
import {
  DEFAULT_WINDOW,
  PREF_MODES,
  PREF_TYPES,
  draftFromRows,
  defaultDraft,
  linkTarget,
  rowsFromDraft,
  type AppNotification,
  type PrefMode,
  type PrefsDraft,
} from '../data/notifications/model';
import { useNotifications } from '../live/NotificationsProvider';
import { prefsQuery, useSavePrefs } from '../data/notifications/queries';
import { t } from '../ui/i18n';
import { useBriefly } from '../ui/useBriefly';
import { useConfirm } from '../ui/useConfirm';

const TYPE_BADGES: Record<string, { label: string; tone: BadgeTone }> = {
  info: { label: 'Info', tone: 'accent' },
  warning: { label: 'Warning', tone: 'warning' },
  error: { label: 'Error', tone: 'danger' },
};

export function typeBadge(type: string): { label: string; tone: BadgeTone } {
  return TYPE_BADGES[type] ?? { label: type, tone: 'muted' };
}

/** Opens a notification's link: web pages outside, the app's own links in their view. */
function openLink(link: string | null) {
  const target = linkTarget(link, buildConfig.app_identifier);
  if (target?.kind === 'web')
    void openUrl(target.url).catch(logFailure('[notifications] Opening the link failed'));
  if (target?.kind === 'app') {
    const place = parseAppLink(target.url, buildConfig.app_identifier);
    if (place) navigate(place.view, place.place);
  }
}

export function NotificationsView() {
  const n = useNotifications();
  const { ask, dialog } = useConfirm();
  // Settings opens the view with its preferences.
  const asked = useNavigation((s) => s.notificationsSection);
  const [prefsOpen, setPrefsOpen] = useState(asked === 'preferences');
  const [seenAsk, setSeenAsk] = useState(asked);
  if (asked !== seenAsk) {
    setSeenAsk(asked);
    if (asked === 'preferences') setPrefsOpen(true);
  }
  return (
    <div className="flex h-full min-h-0">
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-2 border-b border-bc-border px-6 py-3">
          <Bell size={16} aria-hidden />
          <h2 className="text-xl font-semibold">{t('notifications.title')}</h2>
          {n.notifications.length > 0 && (
            <span
              data-testid="notification-count"
              className="rounded-full bg-bc-accent px-2 text-xs leading-5 font-medium text-bc-accent-fg"
            >
              {n.notifications.length}
            </span>
          )}
          <span className="flex-1" />
          {n.notifications.length > 0 && (
            <Button
              size="sm"
              variant="outline"
              disabled={n.isDismissingAll}
              onClick={() =>
                ask({
                  title: t('notifications.clearAllTitle'),
                  description: t('notifications.clearAllEffect', {
                    count: n.notifications.length,
                  }),
                  confirmLabel: t('notifications.clearAll'),
                  destructive: true,
                  onConfirm: () => n.dismissAll(),
                })
              }
            >
              {n.isDismissingAll ? 'Clearing…' : 'Clear All'}
            </Button>
          )}
          <Button
            size="sm"
            variant={prefsOpen ? 'primary' : 'outline'}
            aria-pressed={prefsOpen}
            onClick={() => {
              setPrefsOpen((o) => !o);
              useNavigation.getState().navigate('notifications', { section: '' });
            }}
          >
            {t('notifications.preferences')}
          </Button>
        </header>
        {n.actionError && (
          <div className="px-6 pt-3">
            <ErrorBox message={n.actionError} />
          </div>
        )}
        <div className="min-h-0 flex-1 overflow-y-auto">
          {n.error ? (
            <div className="p-6">
              <ErrorBox message={n.error} />
            </div>
          ) : n.isLoading ? (
            <div className="p-6">
              <Loading />
            </div>
          ) : n.notifications.length === 0 ? (
            <EmptyState icon={Bell} title={t('notifications.empty')}>
              {t('notifications.emptyHint')}
            </EmptyState>
          ) : (
            <ul aria-label={t('notifications.title')} className="divide-y divide-bc-border">
              {n.notifications.map((item) => (
                <NotificationRow
                  key={item.id}
                  item={item}
                  busy={n.isDismissing}
                  onDismiss={() => n.dismiss(item.id)}
                />
              ))}
            </ul>
          )}
        </div>
      </div>
      {prefsOpen && <PreferencesPanel />}
      {dialog}
    </div>
  );
}

function NotificationRow({
  item,
  busy,
  onDismiss,
}: {
  item: AppNotification;
  busy: boolean;
  onDismiss(): void;
}) {
  const badge = typeBadge(item.type);
  return (
    <li className="flex items-start gap-3 px-6 py-3" data-notification={item.id}>
      <Badge tone={badge.tone} className="mt-0.5 w-16 shrink-0 justify-center truncate">
        {badge.label}
      </Badge>
      <div className="min-w-0 flex-1">
        <p className="text-base break-words">{item.body}</p>
        <div className="mt-1 flex items-center gap-3 text-xs text-bc-text-muted">
          <time dateTime={item.createdAt}>{formatDateTime(item.createdAt)}</time>
          {item.link && (
            <Button
              variant="row"
              size="none"
              className="text-bc-accent hover:underline"
              onClick={() => openLink(item.link)}
            >
              {t('notifications.viewDetails')}
            </Button>
          )}
        </div>
      </div>
      <Button
        size="icon"
        variant="ghost"
        title={t('common.dismiss')}
        disabled={busy}
        onClick={onDismiss}
      >
        <X size={14} aria-hidden />
      </Button>
    </li>
  );
}

function PreferencesPanel() {
  const { user } = useSessionAccess();
  const stored = useQuery(prefsQuery(user.id));
  return (
    <aside
      aria-label={t('notifications.notificationPreferences')}
      className="flex w-[360px] shrink-0 flex-col gap-3 overflow-y-auto border-l border-bc-border p-5"
    >
      <div>
        <h3 className="text-md font-semibold">{t('notifications.notificationPreferences')}</h3>
        <p className="mt-1 text-sm text-bc-text-muted">
          {t('notifications.controlWhichNotificationsYou')}
        </p>
      </div>
      {stored.isLoading ? (
        <Loading />
      ) : stored.error || !stored.data ? (
        // Without the stored rows a form of defaults would overwrite them all.
        <ErrorBox
          message={`${t('notifications.prefsLoadFailed')} ${errorText(stored.error)}`.trim()}
          onRetry={() => void stored.refetch()}
        />
      ) : (
        <PreferencesForm
          key={stored.dataUpdatedAt}
          userId={user.id}
          initial={stored.data.length ? draftFromRows(stored.data) : defaultDraft()}
        />
      )}
    </aside>
  );
}

function PreferencesForm({ userId, initial }: { userId: string; initial: PrefsDraft }) {
  const saving = useSavePrefs(userId);
  const [draft, setDraft] = useState(initial);
  const [saved, showSaved] = useBriefly(3000);
  const error = saving.error
    ? t('notifications.prefsSaveFailed', { error: errorText(saving.error) || 'unknown error' })
    : null;
  const setMode = (type: keyof PrefsDraft['modes'], mode: PrefMode) =>
    setDraft((d) => ({ ...d, modes: { ...d.modes, [type]: mode } }));

  const save = () =>
    saving.mutate(rowsFromDraft(userId, draft), {
      onSuccess: showSaved,
      onError: (e) => console.error('Notification prefs save failed:', errorText(e)),
    });

  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      {PREF_TYPES.map(({ type, label }) => (
        <label key={type} className="flex items-center gap-2 text-base">
          <span className="flex-1">{label}</span>
          <Select
            fieldSize="sm"
            aria-label={label}
            value={draft.modes[type]}
            onChange={(e) => setMode(type, e.target.value as PrefMode)}
          >
            {PREF_MODES.map((m) => (
              <option key={m.mode} value={m.mode}>
                {m.label}
              </option>
            ))}
          </Select>
        </label>
      ))}
      <label className="mt-2 flex items-center gap-2 text-base">
        <Checkbox
          checked={draft.schedule}
          onChange={(e) => setDraft((d) => ({ ...d, schedule: e.target.checked }))}
        />
        {t('notifications.doNotDisturbSchedule')}
      </label>
      {draft.schedule && (
        <div className="flex items-center gap-2 text-base">
          <span>{t('notifications.from')}</span>
          <Input
            type="time"
            fieldSize="sm"
            aria-label={t('notifications.from')}
            value={draft.start}
            onChange={(e) =>
              setDraft((d) => ({ ...d, start: e.target.value || DEFAULT_WINDOW.start }))
            }
          />
          <span>{t('notifications.to')}</span>
          <Input
            type="time"
            fieldSize="sm"
            aria-label={t('notifications.to')}
            value={draft.end}
            onChange={(e) => setDraft((d) => ({ ...d, end: e.target.value || DEFAULT_WINDOW.end }))}
          />
        </div>
      )}
      <FormError>{error}</FormError>
      <div className="flex items-center gap-3">
        <Button type="submit" disabled={saving.isPending}>
          {saving.isPending ? 'Saving...' : 'Save preferences'}
        </Button>
        {saved && (
          <span role="status" className="text-sm text-bc-accent">
            {t('notifications.prefsSaved')}
          </span>
        )}
      </div>
    </form>
  );
}
