// Where the user is: the active main view and the place inside it (the open
// chat, the direct-message partner, the project, the admin tab, the settings
// section). Anything may open a view at a place: the shell's shortcuts, the
// tray, notification links, the status panel, other views.
//
// The open chat and the open direct-message partner are the UI store's own
// fields; navigating to them sets those. The rest lives here.

import { create } from 'zustand';

import { useUiStore } from '../state/uiStore';
import { viewDef, type ViewId } from './views';

/** The window event any code may raise to change the view. */
export const NAVIGATE_EVENT = 'brindlecot:navigate';

export interface Place {
  /** An AI chat or team chat to open. */
  chatId?: string;
  /** A direct-message partner to open in the team chat view. */
  dmPartnerId?: string;
  projectId?: string;
  /** An admin tab id (for example "audit"). */
  tab?: string;
  /** A settings section id (for example "notifications"), or the notifications' "preferences". */
  section?: string;
}

export interface NavigationState {
  view: ViewId;
  projectId: string | null;
  adminTab: string | null;
  settingsSection: string | null;
  /** The notifications view's open panel ("preferences"). */
  notificationsSection: string | null;
  /** Opens `view` (unknown ids open "ai-chat") at `place`. */
  navigate(view: string, place?: Place): void;
  /** Back to the first view with nothing selected (a fresh frame). */
  reset(): void;
}

const start = {
  view: 'ai-chat' as ViewId,
  projectId: null,
  adminTab: null,
  settingsSection: null,
  notificationsSection: null,
};

export const useNavigation = create<NavigationState>()((set) => ({
  ...start,
  navigate(view, place = {}) {
    const id = viewDef(view).id;
    const ui = useUiStore.getState();
    if (place.chatId !== undefined) ui.setActiveChat(place.chatId);
    if (place.dmPartnerId !== undefined) ui.setActiveDmPartner(place.dmPartnerId);
    // A team chat asked for by itself: the team chat view shows it, not a conversation.
    else if (place.chatId !== undefined && id === 'team-chat') ui.setActiveDmPartner(null);
    set((s) => ({
      view: id,
      projectId: place.projectId ?? s.projectId,
      adminTab: place.tab !== undefined && id === 'admin' ? place.tab : s.adminTab,
      settingsSection:
        place.section !== undefined && id === 'settings' ? place.section : s.settingsSection,
      notificationsSection:
        id === 'notifications' ? (place.section ?? s.notificationsSection) : s.notificationsSection,
    }));
  },
  reset: () => set(start),
}));

export function navigate(view: string, place?: Place): void {
  useNavigation.getState().navigate(view, place);
}

const PLACE_KEYS = ['chatId', 'dmPartnerId', 'projectId', 'tab', 'section'] as const;

/**
 * The view and place a navigation event asks for. Its detail is a view id,
 * or an object {view, chatId?, dmPartnerId?, projectId?, tab?, section?}.
 * Empty or malformed details give null (nothing changes); place fields that
 * are not non-empty texts are dropped.
 */
export function parseNavigation(detail: unknown): { view: string; place: Place } | null {
  if (typeof detail === 'string') return detail ? { view: detail, place: {} } : null;
  if (!detail || typeof detail !== 'object') return null;
  const o = detail as Record<string, unknown>;
  if (typeof o.view !== 'string' || !o.view) return null;
  const place: Place = {};
  for (const key of PLACE_KEYS) {
    const v = o[key];
    if (typeof v === 'string' && v) place[key] = v;
  }
  return { view: o.view, place };
}

/**
 * The view and place a link of the app's own scheme names:
 * "<scheme>://<view>?chatId=…&tab=…" (the place keys above). Null for other
 * schemes and for views that do not exist.
 */
export function parseAppLink(link: string, scheme: string): { view: string; place: Place } | null {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== `${scheme.toLowerCase()}:`) return null;
  // "scheme://view" puts the view in the host; "scheme:view" in the path.
  const view = (url.host || url.pathname.replace(/^\/+/, '').split('/')[0] || '').toLowerCase();
  if (!view || viewDef(view).id !== view) return null;
  return parseNavigation({ view, ...Object.fromEntries(url.searchParams) });
}

/** Raises the navigation event, for code that does not hold the store. */
export function requestNavigation(view: string, place?: Place): void {
  window.dispatchEvent(
    new CustomEvent(NAVIGATE_EVENT, { detail: place ? { view, ...place } : view }),
  );
}

/** The tag a desktop notification carries: where a click on it leads. */
export function notificationTag(view: string, place: Place = {}): string {
  return JSON.stringify({ view, ...place });
}

/** The place of a notification's tag; null for a tag that names none. */
export function parseNotificationTag(tag: unknown): { view: string; place: Place } | null {
  if (typeof tag !== 'string' || tag.length > 1024) return null;
  try {
    return parseNavigation(JSON.parse(tag));
  } catch {
    return null;
  }
}
