// Desktop notifications the client raises itself (mentions and direct
// messages), under the user's preferences, the do-not-disturb window and
// the tray's mute switch, and the rules that pick which messages notify.

import { notifications as desktopNotifications } from '../bridge/desktop';
import type { AccountMember } from '../data/accounts';
import { mentionsUser } from '../data/messaging/model';
import { useNotificationState } from '../state/notificationState';
import {
  DEFAULT_PREF,
  inQuietHours,
  type PrefRow,
  type PrefType,
} from '../data/notifications/model';
import { loadPref } from '../data/notifications/queries';
import { notificationTag } from '../navigation/store';

export interface RaiseDeps {
  muted(): boolean;
  /** The user's row for the type; null without one. May throw. */
  pref(userId: string, type: PrefType): Promise<PrefRow | null>;
  now(): Date;
  show(title: string, body: string, sound: 'default' | undefined, tag?: string): Promise<unknown>;
}

const defaultDeps: RaiseDeps = {
  muted: () => useNotificationState.getState().muted,
  pref: loadPref,
  now: () => new Date(),
  show: (title, body, sound, tag) => desktopNotifications.show(title, body, sound, tag),
};

/**
 * Raises a desktop notification of `type` unless the tray is muted, the
 * user turned the type off, or the do-not-disturb window holds the current
 * time. "silent" shows it without sound. Never throws; resolves to whether
 * it was shown.
 */
export async function raiseDesktopNotification(
  type: PrefType,
  title: string,
  body: string,
  userId: string | null,
  deps: RaiseDeps = defaultDeps,
  /** Where a click on it leads (`notificationTag`). */
  tag?: string,
): Promise<boolean> {
  try {
    if (deps.muted()) return false;
    let pref = DEFAULT_PREF;
    if (userId) {
      try {
        pref = (await deps.pref(userId, type)) ?? DEFAULT_PREF;
      } catch {
        // An unreadable preference counts as the default.
      }
    }
    if (pref.enabled === false) return false;
    if (pref.dnd_start && pref.dnd_end && inQuietHours(deps.now(), pref.dnd_start, pref.dnd_end)) {
      return false;
    }
    await deps.show(title, body, pref.silent ? undefined : 'default', tag);
    return true;
  } catch {
    return false;
  }
}

export interface NotifierContext {
  userId: string;
  /** The chat open in the window, and the direct-message partner. */
  openChatId: string | null;
  openDmPartnerId: string | null;
  members: readonly AccountMember[];
  /** Muted conversations ("dm:{partner}", "chat:{chat}") never notify. */
  muted?: ReadonlySet<string>;
}

/** Whether a new team or AI chat message mentions the user (and should notify). */
export function mentionToNotify(
  row: { sender_id?: unknown; chat_id?: unknown; content?: unknown },
  ctx: NotifierContext,
): boolean {
  if (row.sender_id === ctx.userId || row.chat_id === ctx.openChatId) return false;
  if (ctx.muted?.has(`chat:${String(row.chat_id)}`)) return false;
  // Encrypted messages never notify: only plain text is read.
  const content = row.content;
  if (!content || typeof content !== 'object' || !('plaintext' in content)) return false;
  const text = (content as { plaintext: unknown }).plaintext;
  return typeof text === 'string' && mentionsUser(text, ctx.members, ctx.userId);
}

/** Whether a new direct message to the user should notify. */
export function directMessageToNotify(
  row: { sender_id?: unknown; recipient_id?: unknown },
  ctx: NotifierContext,
): boolean {
  if (!row.sender_id || !row.recipient_id) return false;
  if (ctx.muted?.has(`dm:${String(row.sender_id)}`)) return false;
  return row.sender_id !== ctx.openDmPartnerId;
}

/** What a notification says and where a click on it leads. */
export interface NotificationText {
  title: string;
  body: string;
  tag: string;
}

/** A mention of the user in a chat: who wrote, where, and a click opens that chat. */
export function mentionNotification(
  chat: { id: string; title: string | null; isTeamChat: boolean },
  senderName: string,
): NotificationText {
  const where = chat.title?.trim() || (chat.isTeamChat ? 'a team chat' : 'a chat');
  return {
    title: `${senderName} mentioned you`,
    body: `in ${where}`,
    tag: notificationTag(chat.isTeamChat ? 'team-chat' : 'ai-chat', { chatId: chat.id }),
  };
}

/** A direct message: who sent it, and a click opens the conversation with them. */
export function directMessageNotification(senderId: string, senderName: string): NotificationText {
  return {
    title: `Message from ${senderName}`,
    body: 'You have a new direct message',
    tag: notificationTag('team-chat', { dmPartnerId: senderId }),
  };
}
