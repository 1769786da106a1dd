// The main views: id, side-bar group, label key and icon.

import {
  Bell,
  FolderClosed,
  List,
  MessageSquare,
  Settings,
  Shield,
  Users,
  Wrench,
  type LucideIcon,
} from 'lucide-react';

export type ViewId =
  | 'ai-chat'
  | 'team-chat'
  | 'projects'
  | 'mcp-tools'
  | 'audit-log'
  | 'notifications'
  | 'admin'
  | 'settings';

export interface ViewDef {
  id: ViewId;
  labelKey: string;
  icon: LucideIcon;
}

export interface ViewGroup {
  headingKey: string;
  views: ViewDef[];
}

export const VIEW_GROUPS: ViewGroup[] = [
  {
    headingKey: 'nav.workspace',
    views: [
      { id: 'ai-chat', labelKey: 'nav.aiChat', icon: MessageSquare },
      { id: 'team-chat', labelKey: 'nav.teamChat', icon: Users },
      { id: 'projects', labelKey: 'nav.projects', icon: FolderClosed },
    ],
  },
  {
    headingKey: 'nav.compliance',
    views: [
      { id: 'mcp-tools', labelKey: 'nav.mcpTools', icon: Wrench },
      { id: 'audit-log', labelKey: 'nav.auditLog', icon: List },
      { id: 'notifications', labelKey: 'nav.notifications', icon: Bell },
    ],
  },
  {
    headingKey: 'nav.account',
    views: [{ id: 'admin', labelKey: 'nav.adminPanel', icon: Shield }],
  },
];

export const SETTINGS_VIEW: ViewDef = { id: 'settings', labelKey: 'nav.settings', icon: Settings };

const ALL: ViewDef[] = [...VIEW_GROUPS.flatMap((g) => g.views), SETTINGS_VIEW];

/** Any unknown id shows the AI chat view. */
export function viewDef(id: string): ViewDef {
  return ALL.find((v) => v.id === id) ?? VIEW_GROUPS[0]!.views[0]!;
}
