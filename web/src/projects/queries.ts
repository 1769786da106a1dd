// Projects: members, reference files and chats under a shared system
// prompt. The reads go through the shared query cache; each write names
// what it makes stale.

import { useQuery, type QueryClient } from '@tanstack/react-query';

import { backend, throwIfError } from '../backend/client';
import { createChat } from '../data/chats';
import { chatKeys } from '../data/chats';
import { key } from '../data/keys';
import { addChatMembers } from '../data/messaging/queries';

export interface Project {
  id: string;
  account_id: string;
  owner_id: string;
  name: string;
  description: string | null;
  status: 'active' | 'archived';
  created_at: string;
  updated_at: string;
}

export interface ProjectMember {
  project_id: string;
  user_id: string;
  role: string;
  invited_by: string | null;
  invited_at: string;
}

export interface ProjectFileRow {
  id: string;
  project_id: string;
  uploader_id: string;
  filename: string;
  size_bytes: number;
  mime_type: string | null;
  scan_status: string | null;
  created_at: string;
}

export interface ProjectChat {
  id: string;
  title: string;
  is_team_chat: boolean;
  created_at: string;
  updated_at: string;
}

export type ProjectRole = 'contributor' | 'viewer';

export const projectKeys = {
  list: (accountId: string | null) => key('desktop-projects', accountId),
  lists: key('desktop-projects'),
  members: (projectId: string | null) => key('desktop-project-members', projectId),
  files: (projectId: string | null) => key('desktop-project-files', projectId),
  chats: (projectId: string | null) => key('project-chats', projectId),
};

export const NOT_AUTHENTICATED = 'Not authenticated';
/** PostgreSQL's "undefined column": a backend without project chats. */
const UNDEFINED_COLUMN = '42703';

export function useProjects(accountId: string | null) {
  return useQuery({
    queryKey: projectKeys.list(accountId),
    enabled: !!accountId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_projects')
        .select('id, account_id, owner_id, name, description, status, created_at, updated_at')
        // The row rules let a user see projects of every account they are in.
        .eq('account_id', accountId!)
        .order('updated_at', { ascending: false });
      throwIfError(error);
      return (data ?? []) as Project[];
    },
  });
}

export function useProjectMembers(projectId: string | null) {
  return useQuery({
    queryKey: projectKeys.members(projectId),
    enabled: !!projectId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_project_members')
        .select('project_id, user_id, role, invited_by, invited_at')
        .eq('project_id', projectId!);
      throwIfError(error);
      return (data ?? []) as ProjectMember[];
    },
  });
}

export function useProjectFiles(projectId: string | null) {
  return useQuery({
    queryKey: projectKeys.files(projectId),
    enabled: !!projectId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_project_files')
        .select(
          'id, project_id, uploader_id, filename, size_bytes, mime_type, scan_status, created_at',
        )
        .eq('project_id', projectId!)
        .order('created_at', { ascending: false });
      throwIfError(error);
      return (data ?? []) as ProjectFileRow[];
    },
  });
}

export async function fetchProjectChats(projectId: string): Promise<ProjectChat[]> {
  const { data, error } = await backend()
    .from('desktop_chats')
    .select('id, title, is_team_chat, created_at, updated_at')
    .eq('project_id', projectId)
    .order('updated_at', { ascending: false });
  if (error && (error as { code?: string }).code === UNDEFINED_COLUMN) return [];
  throwIfError(error);
  return (data ?? []) as ProjectChat[];
}

export function useProjectChats(projectId: string | null) {
  return useQuery({
    queryKey: projectKeys.chats(projectId),
    enabled: !!projectId,
    queryFn: () => fetchProjectChats(projectId!),
  });
}

export async function createProject(
  accountId: string,
  ownerId: string | null,
  project: { name: string; description?: string; systemPrompt?: string },
): Promise<{ id: string; name: string }> {
  if (!ownerId) throw new Error(NOT_AUTHENTICATED);
  const { data, error } = await backend()
    .from('desktop_projects')
    .insert({
      account_id: accountId,
      owner_id: ownerId,
      name: project.name,
      description: project.description || null,
      // No prompt is stored as none, so the project's chats fall back to its files.
      system_prompt: project.systemPrompt?.trim() ? project.systemPrompt : null,
    })
    .select('id, name')
    .single();
  throwIfError(error);
  return data as { id: string; name: string };
}

export async function archiveProject(projectId: string): Promise<void> {
  const { error } = await backend()
    .from('desktop_projects')
    .update({ status: 'archived' })
    .eq('id', projectId);
  throwIfError(error);
}

export async function addProjectMember(
  projectId: string,
  userId: string,
  role: ProjectRole,
  invitedBy: string | null,
): Promise<void> {
  if (!invitedBy) throw new Error(NOT_AUTHENTICATED);
  const { error } = await backend()
    .from('desktop_project_members')
    .insert({ project_id: projectId, user_id: userId, role, invited_by: invitedBy });
  throwIfError(error);
}

export interface StartedChat {
  chatId: string;
  /** The members whose addition failed, with why; empty when all were added. */
  failed: { userId: string; error: string }[];
}

/**
 * Creates a team chat of the project and adds every ticked user as a
 * "contributor" (their devices get the chat's key in an encrypted mode),
 * all additions at once. The chat stays whatever happens to the additions,
 * so the ones that failed can be retried from its members panel.
 */
export async function startProjectTeamChat(
  accountId: string,
  projectId: string,
  ownerId: string | null,
  title: string,
  memberIds: readonly string[],
): Promise<StartedChat> {
  if (!ownerId) throw new Error(NOT_AUTHENTICATED);
  const chat = await createChat({
    accountId,
    ownerId,
    title: title || 'Project Chat',
    isTeamChat: true,
    projectId,
  });
  const others = [...new Set(memberIds)].filter((id) => id !== ownerId);
  // The creator owns the chat (as in any team chat) next to the ticked members.
  const failed = await addChatMembers(
    accountId,
    chat.id,
    [
      { userId: ownerId, role: 'owner' },
      ...others.map((userId) => ({ userId, role: 'contributor' })),
    ],
    ownerId,
  );
  return { chatId: chat.id, failed };
}

export function invalidateProjectChats(
  queries: QueryClient,
  accountId: string | null,
  projectId: string,
): void {
  void queries.invalidateQueries({ queryKey: projectKeys.chats(projectId) });
  void queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
}
