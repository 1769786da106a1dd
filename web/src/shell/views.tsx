// The views of the signed-in frame by id; ids without one show the shell's
// placeholder.

import { AdminView } from '../admin/AdminView';
import { AuditLogView } from '../admin/AuditLogView';
import { ChatView } from '../chat/ChatView';
import { MessagingView } from '../messaging/MessagingView';
import type { ViewId } from '../navigation/views';
import { NotificationsView } from '../notifications/NotificationsView';
import { ProjectsView } from '../projects/ProjectsView';
import { SettingsView } from '../settings/SettingsView';
import { McpToolsView } from '../tools/McpToolsView';

export function renderView(id: ViewId): React.ReactNode {
  switch (id) {
    case 'ai-chat':
      return <ChatView />;
    case 'team-chat':
      return <MessagingView />;
    case 'projects':
      return <ProjectsView />;
    case 'mcp-tools':
      return <McpToolsView />;
    case 'notifications':
      return <NotificationsView />;
    case 'settings':
      return <SettingsView />;
    case 'admin':
      return <AdminView />;
    case 'audit-log':
      return <AuditLogView />;
    default:
      return undefined;
  }
}
