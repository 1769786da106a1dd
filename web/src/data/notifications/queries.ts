// The backend side of notifications: the account's listed notifications
// (undismissed for this user, unexpired, newest first), dismissals, and the
// user's preference rows.

import { queryOptions, useMutation, useQueryClient } from '@tanstack/react-query';
import * as v from 'valibot';

import { backend, throwIfError } from '../../backend/client';
import { key } from '../keys';
import { nullableText, parseRow, parseRows } from '../../backend/rows';
import { toNotification, type AppNotification, type PrefRow } from './model';

export const notificationKeys = {
  list: (accountId: string | null) => key('notifications', accountId),
  prefs: (userId: string | null) => key('notification-prefs', userId),
};

const LIST_LIMIT = 200;

const NotificationRowSchema = v.object({
  id: v.string(),
  type: nullableText,
  body: nullableText,
  link: nullableText,
  dismissed: v.nullable(v.boolean()),
  created_at: v.string(),
  expires_at: nullableText,
});

const PrefRowSchema = v.object({
  type: v.optional(v.string()),
  enabled: v.nullable(v.boolean()),
  silent: v.nullable(v.boolean()),
  dnd_start: nullableText,
  dnd_end: nullableText,
});

export async function loadNotifications(accountId: string): Promise<AppNotification[]> {
  // The view carries this user's own dismissals of account-wide notifications.
  const { data, error } = await backend()
    .from('desktop_my_notifications')
    .select('id, type, body, link, dismissed, created_at, expires_at')
    .eq('account_id', accountId)
    .eq('dismissed', false)
    .gt('expires_at', new Date().toISOString())
    .order('created_at', { ascending: false })
    .limit(LIST_LIMIT);
  throwIfError(error);
  return parseRows(NotificationRowSchema, data, 'a notification').map(toNotification);
}

/** The account's notifications that are neither dismissed nor expired, newest first. */
export function notificationsQuery(accountId: string) {
  return queryOptions({
    queryKey: notificationKeys.list(accountId),
    queryFn: () => loadNotifications(accountId),
  });
}

/** The user's notification preferences (the backend's rules keep them to the user). */
export function prefsQuery(userId: string) {
  return queryOptions({ queryKey: notificationKeys.prefs(userId), queryFn: loadPrefs });
}

export async function dismissNotification(id: string): Promise<void> {
  const { error } = await backend().rpc('dismiss_notification', { p_notification_id: id });
  throwIfError(error);
}

export async function dismissAllNotifications(accountId: string): Promise<void> {
  const { error } = await backend().rpc('dismiss_all_notifications', { p_account_id: accountId });
  throwIfError(error);
}

/** Takes back the user's dismissals of `ids` (the undo of a dismissal). */
export async function undismissNotifications(ids: readonly string[]): Promise<void> {
  const { error } = await backend().rpc('undismiss_notifications', { p_ids: ids });
  throwIfError(error);
}

/** The user's row for `type`, or null when there is none. */
export async function loadPref(userId: string, type: string): Promise<PrefRow | null> {
  const { data, error } = await backend()
    .from('desktop_notification_prefs')
    .select('enabled, silent, dnd_start, dnd_end')
    .eq('user_id', userId)
    .eq('type', type)
    .maybeSingle();
  throwIfError(error);
  return parseRow(PrefRowSchema, data, 'a notification preference');
}

export async function loadPrefs(): Promise<PrefRow[]> {
  const { data, error } = await backend()
    .from('desktop_notification_prefs')
    .select('type, enabled, silent, dnd_start, dnd_end');
  throwIfError(error);
  return parseRows(PrefRowSchema, data, 'a notification preference');
}

/** Saving the user's preferences; the stored ones are read again after. */
export function useSavePrefs(userId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: savePrefs,
    onSuccess: () => client.invalidateQueries({ queryKey: notificationKeys.prefs(userId) }),
  });
}

export async function savePrefs(rows: readonly Record<string, unknown>[]): Promise<void> {
  const { error } = await backend()
    .from('desktop_notification_prefs')
    .upsert(rows as Record<string, unknown>[], { onConflict: 'user_id,type' });
  throwIfError(error);
}
