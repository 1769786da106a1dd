// The views of the signed-in frame by id; ids without one show the shell's
// placeholder. Each view is its own chunk, loaded when first opened, so the
// first screen (sign-in, or the frame) waits for none of them but the one
// it shows.

import { lazy, Suspense, type ComponentType } from 'react';

import type { ViewId } from '../navigation/views';
import type { PaletteProps } from '../palette/Palette';

export type { PaletteProps };
import { Loading } from '../ui/States';

const view = <K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K) =>
  lazy(() => load().then((m) => ({ default: m[name] })));

const VIEWS: Partial<Record<ViewId, ComponentType>> = {
  'ai-chat': view(() => import('../chat/ChatView'), 'ChatView'),
  'team-chat': view(() => import('../messaging/MessagingView'), 'MessagingView'),
  projects: view(() => import('../projects/ProjectsView'), 'ProjectsView'),
  'mcp-tools': view(() => import('../tools/McpToolsView'), 'McpToolsView'),
  'audit-log': view(() => import('../admin/AuditLogView'), 'AuditLogView'),
  notifications: view(() => import('../notifications/NotificationsView'), 'NotificationsView'),
  admin: view(() => import('../admin/AdminView'), 'AdminView'),
  settings: view(() => import('../settings/SettingsView'), 'SettingsView'),
};

const Palette = lazy(() => import('../palette/Palette').then((m) => ({ default: m.Palette })));

/** The command palette over every view (its own chunk, loaded when first opened). */
export function renderPalette(props: PaletteProps): React.ReactNode {
  return (
    <Suspense fallback={null}>
      <Palette {...props} />
    </Suspense>
  );
}

export function renderView(id: ViewId): React.ReactNode {
  const View = VIEWS[id];
  if (!View) return undefined;
  return (
    <Suspense fallback={<Loading centred />}>
      <View />
    </Suspense>
  );
}
