// Projects: members, reference files and chats under a shared system
// prompt. The reads are query options over the shared cache; the writes are
// mutations that refresh what they make stale through the key factory.

import {
  queryOptions,
  useMutation,
  useQuery,
  useQueryClient,
  type QueryClient,
} from '@tanstack/react-query';
import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { chatKeys, createChat } from './chats';
import { key } from './keys';
import { addChatMembers } from './messaging/queries';
import { downloadBlob, removeUploads } from '../services/attachments';
import { nullableText, parseRow, parseRows } from '../backend/rows';

export const ProjectSchema = v.object({
  id: v.string(),
  account_id: v.string(),
  owner_id: v.string(),
  name: v.string(),
  description: nullableText,
  system_prompt: v.optional(nullableText, null),
  status: v.picklist(['active', 'archived']),
  created_at: v.string(),
  updated_at: v.string(),
});
export type Project = v.InferOutput<typeof ProjectSchema>;

export const ProjectMemberSchema = v.object({
  project_id: v.string(),
  user_id: v.string(),
  role: v.string(),
  invited_by: nullableText,
  invited_at: v.string(),
});
export type ProjectMember = v.InferOutput<typeof ProjectMemberSchema>;

export const ProjectFileRowSchema = v.object({
  id: v.string(),
  project_id: v.string(),
  uploader_id: v.string(),
  filename: v.string(),
  size_bytes: v.number(),
  mime_type: nullableText,
  scan_status: nullableText,
  storage_path: v.optional(v.string(), ''),
  created_at: v.string(),
});
export type ProjectFileRow = v.InferOutput<typeof ProjectFileRowSchema>;

/** What a chat of the project needs of a reference file to give it to the model. */
export const ProjectFileRefSchema = v.object({
  filename: v.string(),
  mime_type: nullableText,
  storage_path: v.string(),
  size_bytes: v.nullable(v.number()),
});
export type ProjectFileRef = v.InferOutput<typeof ProjectFileRefSchema>;

export const ProjectChatSchema = v.object({
  id: v.string(),
  title: v.string(),
  is_team_chat: v.boolean(),
  created_at: v.string(),
  updated_at: nullableText,
});
export type ProjectChat = v.InferOutput<typeof ProjectChatSchema>;

const CreatedProjectSchema = v.object({ id: v.string(), name: v.string() });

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

/** The account's projects, the most recently changed first. */
export function projectsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: projectKeys.list(accountId),
    enabled: !!accountId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_projects')
        .select(
          'id, account_id, owner_id, name, description, system_prompt, status, created_at, updated_at',
        )
        // The row rules let a user see projects of every account they are in.
        .eq('account_id', accountId!)
        .order('updated_at', { ascending: false });
      throwIfError(error);
      return parseRows(ProjectSchema, data, 'a project');
    },
  });
}

export const useProjects = (accountId: string | null) => useQuery(projectsQuery(accountId));

export function projectMembersQuery(projectId: string | null) {
  return queryOptions({
    queryKey: projectKeys.members(projectId),
    enabled: !!projectId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_project_members')
        .select('project_id, user_id, role, invited_by, invited_at')
        .eq('project_id', projectId!);
      throwIfError(error);
      return parseRows(ProjectMemberSchema, data, 'a project member');
    },
  });
}

export const useProjectMembers = (projectId: string | null) =>
  useQuery(projectMembersQuery(projectId));

/** The project's reference files, newest first. */
export function projectFilesQuery(projectId: string | null) {
  return queryOptions({
    queryKey: projectKeys.files(projectId),
    enabled: !!projectId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_project_files')
        .select(
          'id, project_id, uploader_id, filename, size_bytes, mime_type, scan_status, storage_path, created_at',
        )
        .eq('project_id', projectId!)
        .order('created_at', { ascending: false });
      throwIfError(error);
      return parseRows(ProjectFileRowSchema, data, 'a project file');
    },
  });
}

export const useProjectFiles = (projectId: string | null) => useQuery(projectFilesQuery(projectId));

/** The reference files a chat of the project gives the model, oldest first. */
export async function fetchProjectFileRefs(projectId: string): Promise<ProjectFileRef[]> {
  const { data, error } = await backend()
    .from('desktop_project_files')
    .select('filename, mime_type, storage_path, size_bytes')
    .eq('project_id', projectId)
    .order('created_at', { ascending: true });
  throwIfError(error);
  return parseRows(ProjectFileRefSchema, data, 'a project file');
}

export async function fetchProjectChats(projectId: string): Promise<ProjectChat[]> {
  const { data, error } = await backend()
    .from('desktop_chats')
    .select('id, title, is_team_chat, created_at, updated_at')
    .eq('project_id', projectId)
    .order('updated_at', { ascending: false });
  if (error && (error as { code?: string }).code === UNDEFINED_COLUMN) return [];
  throwIfError(error);
  return parseRows(ProjectChatSchema, data, 'a project chat');
}

export function projectChatsQuery(projectId: string | null) {
  return queryOptions({
    queryKey: projectKeys.chats(projectId),
    enabled: !!projectId,
    queryFn: () => fetchProjectChats(projectId!),
  });
}

export const useProjectChats = (projectId: string | null) => useQuery(projectChatsQuery(projectId));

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
  const created = parseRow(CreatedProjectSchema, data, 'a new project');
  if (!created) throw new Error('The backend did not return the new project.');
  return created;
}

/** A write the row rules refused matches no row: that is said, not taken for success. */
async function changeProject(projectId: string, change: Record<string, unknown>): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_projects')
    .update(change)
    .eq('id', projectId)
    .select('id');
  throwIfError(error);
  if (!data?.length) throw new Error(PROJECT_NOT_CHANGED);
}

export const PROJECT_NOT_CHANGED =
  "Only the project's owner or an account owner or manager can change this project.";

export const archiveProject = (projectId: string) =>
  changeProject(projectId, { status: 'archived' });
export const unarchiveProject = (projectId: string) =>
  changeProject(projectId, { status: 'active' });

export interface ProjectEdit {
  name: string;
  description: string;
  systemPrompt: string;
}

export function editProject(projectId: string, edit: ProjectEdit): Promise<void> {
  const name = edit.name.trim();
  if (!name) return Promise.reject(new Error('A project needs a name.'));
  return changeProject(projectId, {
    name,
    description: edit.description.trim() || null,
    system_prompt: edit.systemPrompt.trim() ? edit.systemPrompt : null,
  });
}

/**
 * Deletes the project with its members and file rows, and then its stored
 * files (which nothing names any more); its chats stay, outside any project.
 */
export async function deleteProject(projectId: string): Promise<void> {
  const { data: files, error: readError } = await backend()
    .from('desktop_project_files')
    .select('storage_path')
    .eq('project_id', projectId);
  throwIfError(readError);
  const { data, error } = await backend()
    .from('desktop_projects')
    .delete()
    .eq('id', projectId)
    .select('id');
  throwIfError(error);
  if (!data?.length)
    throw new Error("Only the project's owner or the account's owner can delete it.");
  const paths = parseRows(v.object({ storage_path: v.string() }), files, 'a project file').map(
    (f) => f.storage_path,
  );
  // What cannot be removed now is unreachable all the same.
  if (paths.length) await removeUploads(paths).catch(() => {});
}

export async function setProjectMemberRole(
  projectId: string,
  userId: string,
  role: ProjectRole,
): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_project_members')
    .update({ role })
    .eq('project_id', projectId)
    .eq('user_id', userId)
    .select('user_id');
  throwIfError(error);
  if (!data?.length) throw new Error(PROJECT_NOT_CHANGED);
}

export async function removeProjectMember(projectId: string, userId: string): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_project_members')
    .delete()
    .eq('project_id', projectId)
    .eq('user_id', userId)
    .select('user_id');
  throwIfError(error);
  if (!data?.length) throw new Error(PROJECT_NOT_CHANGED);
}

/** Deletes a reference file: its row (so no chat gives it to the model again), then its object. */
export async function deleteProjectFile(file: Pick<ProjectFileRow, 'id'>): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_project_files')
    .delete()
    .eq('id', file.id)
    .select('storage_path');
  throwIfError(error);
  const row = parseRows(v.object({ storage_path: v.string() }), data, 'a project file')[0];
  if (!row)
    throw new Error('Only the uploader or those who manage the project can delete this file.');
  await removeUploads([row.storage_path]);
}

/** A reference file's bytes, for saving. */
export function fetchProjectFile(file: Pick<ProjectFileRow, 'storage_path'>): Promise<Blob> {
  if (!file.storage_path) return Promise.reject(new Error('This file has no stored copy.'));
  return downloadBlob(file.storage_path);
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

function invalidateProjectChats(
  queries: QueryClient,
  accountId: string | null,
  projectId: string,
): Promise<unknown> {
  return Promise.all([
    queries.invalidateQueries({ queryKey: projectKeys.chats(projectId) }),
    queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) }),
  ]);
}

// ---- writes as mutations: each refreshes what it changed -----------------

export function useCreateProject(accountId: string, ownerId: string | null) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (project: { name: string; description?: string; systemPrompt?: string }) =>
      createProject(accountId, ownerId, project),
    onSuccess: () => client.invalidateQueries({ queryKey: projectKeys.lists }),
  });
}

export function useArchiveProject() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (projectId: string) => archiveProject(projectId),
    onSettled: () => client.invalidateQueries({ queryKey: projectKeys.lists }),
  });
}

/** Any write to a project's own row; the lists are read again after. */
export function useProjectWrite<A>(write: (args: A) => Promise<void>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: write,
    onSettled: () => client.invalidateQueries({ queryKey: projectKeys.lists }),
  });
}

/** A write to the project's members or files; those are read again after. */
export function useProjectPartWrite<A>(
  projectId: string,
  part: 'members' | 'files',
  write: (args: A) => Promise<void>,
) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: write,
    onSettled: () => client.invalidateQueries({ queryKey: projectKeys[part](projectId) }),
  });
}

export function useAddProjectMember(projectId: string, invitedBy: string | null) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ userId, role }: { userId: string; role: ProjectRole }) =>
      addProjectMember(projectId, userId, role, invitedBy),
    onSuccess: () => client.invalidateQueries({ queryKey: projectKeys.members(projectId) }),
  });
}

export function useStartProjectTeamChat(
  accountId: string,
  projectId: string,
  ownerId: string | null,
) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ title, memberIds }: { title: string; memberIds: readonly string[] }) =>
      startProjectTeamChat(accountId, projectId, ownerId, title, memberIds),
    onSuccess: () => invalidateProjectChats(client, accountId, projectId),
  });
}

/** After an upload to the project (which the attachment service writes). */
export function refreshProjectFiles(client: QueryClient, projectId: string): Promise<void> {
  return client.invalidateQueries({ queryKey: projectKeys.files(projectId) });
}
