// A project's three tabs: its reference files (uploaded through the scan
// and upload path of attachments), its members, and its chats (a team chat
// started here gets the ticked members and opens in the team chat view).

import { useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { Download, FileText, Trash2, Upload, X } from 'lucide-react';
import { bytesToBase64 } from '@brindlecot/seal';
import { useRef, useState, type FormEvent } from 'react';

import { PROJECT_FILE_EXTENSIONS, scanAndUpload } from '../services/attachments';
import { errorText } from '../lib/errors';
import { formatDate, formatSize } from '../lib/format';
import { navigate } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { Button } from '../ui/Button';
import { FormError, Input, Select, Checkbox, FileInput } from '../ui/Field';
import { t } from '../ui/i18n';
import { ErrorBox } from '../ui/States';
import { files as desktopFiles } from '../bridge/desktop';
import { useConfirm } from '../ui/useConfirm';
import {
  deleteProjectFile,
  fetchProjectFile,
  refreshProjectFiles,
  removeProjectMember,
  setProjectMemberRole,
  useProjectPartWrite,
  useAddProjectMember,
  useProjectChats,
  useProjectMembers,
  useStartProjectTeamChat,
  type ProjectFileRow,
  type ProjectRole,
} from '../data/projects';

function Heading({ children, action }: { children: string; action?: React.ReactNode }) {
  return (
    <div className="mb-3 flex items-center justify-between">
      <h3 className="text-base font-semibold">{children}</h3>
      {action}
    </div>
  );
}

function Muted({ children }: { children: React.ReactNode }) {
  return <p className="text-sm text-bc-text-muted">{children}</p>;
}

function QueryState({ query, empty }: { query: UseQueryResult<unknown[]>; empty: string }) {
  if (query.isLoading) return <Muted>{t('common.loading')}</Muted>;
  if (query.error)
    return <ErrorBox message={errorText(query.error)} onRetry={() => void query.refetch()} />;
  if (!query.data?.length) return <Muted>{empty}</Muted>;
  return null;
}

/** "12.0 KB · text/plain · pass". */
export function fileLine(f: Pick<ProjectFileRow, 'size_bytes' | 'mime_type' | 'scan_status'>) {
  return [formatSize(f.size_bytes), f.mime_type || 'unknown', f.scan_status || 'pending'].join(
    ' · ',
  );
}

export function FilesTab({
  projectId,
  files,
  manages,
}: {
  projectId: string;
  files: UseQueryResult<ProjectFileRow[]>;
  /** Whether the user manages the project (and so deletes anyone's files). */
  manages: boolean;
}) {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const { ask, dialog } = useConfirm();
  const deleting = useProjectPartWrite(projectId, 'files', deleteProjectFile);
  const download = async (f: ProjectFileRow) => {
    setError(null);
    setSaved(null);
    try {
      const bytes = new Uint8Array(await (await fetchProjectFile(f)).arrayBuffer());
      const result = await desktopFiles.saveBytes(f.filename, bytesToBase64(bytes));
      if (result.saved) setSaved(t('project.fileSaved', { path: result.path ?? f.filename }));
    } catch (e) {
      setError(t('project.downloadFailed', { error: errorText(e) || 'unknown error' }));
    }
  };
  const remove = (f: ProjectFileRow) =>
    ask({
      title: t('project.deleteFileTitle', { name: f.filename }),
      description: t('project.deleteFileEffect'),
      confirmLabel: t('common.delete'),
      destructive: true,
      onConfirm: () => deleting.mutateAsync(f),
    });
  const upload = async (file: File) => {
    setBusy(true);
    setError(null);
    try {
      const result = await scanAndUpload({
        file,
        target: { projectId, uploaderId: access.user.id },
        getAccessToken: access.getAccessToken,
      });
      if (result.verdict === 'blocked') setError(result.reason || 'Upload failed');
    } catch (e) {
      setError(e instanceof Error ? e.message || 'Upload failed' : 'An unexpected error occurred');
    } finally {
      setBusy(false);
      void refreshProjectFiles(queries, projectId);
    }
  };
  return (
    <div className="p-6">
      <Heading
        action={
          <Button size="sm" disabled={busy} onClick={() => input.current?.click()}>
            <Upload size={13} aria-hidden />
            {busy ? 'Uploading...' : 'Upload'}
          </Button>
        }
      >
        {t('project.files')}
      </Heading>
      <FileInput
        ref={input}
        aria-label={t('project.projectFile')}
        accept={PROJECT_FILE_EXTENSIONS}
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void upload(file);
        }}
      />
      <div className="mb-2">
        <FormError>{error}</FormError>
        {saved && (
          <p role="status" className="text-sm text-bc-accent">
            {saved}
          </p>
        )}
      </div>
      <QueryState
        query={files}
        empty="No files uploaded yet. Upload a file to add project knowledge."
      />
      {!!files.data?.length && (
        <ul aria-label={t('project.projectFiles')} className="flex flex-col gap-1.5">
          {files.data.map((f) => (
            <li
              key={f.id}
              className="flex items-center gap-3 rounded-md border border-bc-border px-3 py-2"
            >
              <FileText size={16} className="shrink-0 text-bc-text-muted" aria-hidden />
              <div className="min-w-0 flex-1">
                <p className="truncate text-base">{f.filename}</p>
                <p className="text-xs text-bc-text-muted">{fileLine(f)}</p>
              </div>
              <Button
                size="icon"
                variant="ghost"
                aria-label={t('project.downloadFile', { name: f.filename })}
                title={t('project.download')}
                onClick={() => void download(f)}
              >
                <Download size={14} aria-hidden />
              </Button>
              {(manages || f.uploader_id === access.user.id) && (
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={t('project.deleteFile', { name: f.filename })}
                  title={t('common.delete')}
                  onClick={() => remove(f)}
                >
                  <Trash2 size={14} aria-hidden />
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {dialog}
    </div>
  );
}

export function MembersTab({
  projectId,
  ownerId,
  manages,
}: {
  projectId: string;
  ownerId: string;
  manages: boolean;
}) {
  const access = useSessionAccess();
  const members = useProjectMembers(projectId);
  const adding = useAddProjectMember(projectId, access.user.id);
  const reroling = useProjectPartWrite(
    projectId,
    'members',
    ({ userId, role }: { userId: string; role: ProjectRole }) =>
      setProjectMemberRole(projectId, userId, role),
  );
  const removing = useProjectPartWrite(projectId, 'members', (userId: string) =>
    removeProjectMember(projectId, userId),
  );
  const { ask, dialog } = useConfirm();
  const [userId, setUserId] = useState('');
  const [role, setRole] = useState<ProjectRole>('contributor');
  const busy = adding.isPending;
  const failure = adding.error ?? reroling.error;
  const error = failure ? errorText(failure) || 'Failed to invite member' : null;
  const inProject = new Set((members.data ?? []).map((m) => m.user_id));
  // Anyone of the account not in the project yet (the owner is in it already).
  const candidates = access.members.filter((m) => !inProject.has(m.userId) && m.userId !== ownerId);
  const invite = (e: FormEvent) => {
    e.preventDefault();
    if (!userId || busy) return;
    adding.mutate({ userId, role }, { onSuccess: () => setUserId('') });
  };
  const remove = (memberId: string) => {
    const self = memberId === access.user.id;
    ask({
      title: self
        ? t('project.leaveTitle')
        : t('project.removeMemberTitle', { name: access.displayName(memberId) }),
      description: self ? t('project.leaveEffect') : t('project.removeMemberEffect'),
      confirmLabel: self ? t('project.leave') : t('project.remove'),
      destructive: true,
      onConfirm: () => removing.mutateAsync(memberId),
    });
  };
  return (
    <div className="p-6">
      <Heading>{t('project.members')}</Heading>
      {manages && (
        <form onSubmit={invite} className="mb-2 flex gap-2">
          <Select
            aria-label={t('project.memberToAdd')}
            value={userId}
            onChange={(e) => setUserId(e.target.value)}
            className="min-w-0 flex-1"
          >
            <option value="">{t('project.chooseMember')}</option>
            {candidates.map((m) => (
              <option key={m.userId} value={m.userId}>
                {m.name && m.email ? `${m.name} (${m.email})` : m.name || m.email}
              </option>
            ))}
          </Select>
          <Select
            aria-label={t('project.role')}
            value={role}
            onChange={(e) => setRole(e.target.value as ProjectRole)}
          >
            <option value="contributor">{t('project.contributor')}</option>
            <option value="viewer">{t('project.viewer')}</option>
          </Select>
          <Button type="submit" disabled={!userId || busy}>
            {t('project.invite')}
          </Button>
        </form>
      )}
      <div className="mb-3">
        <FormError>{error}</FormError>
      </div>
      <QueryState query={members} empty="No members yet. Invite someone to collaborate." />
      {!!members.data?.length && (
        <ul aria-label={t('project.projectMembers')} className="flex flex-col gap-1">
          {members.data.map((m) => {
            const name = access.displayName(m.user_id);
            return (
              <li
                key={m.user_id}
                data-member={m.user_id}
                className="flex items-center gap-2 rounded-md px-3 py-1.5 text-base hover:bg-bc-surface-hover"
              >
                <span className="min-w-0 flex-1 truncate" title={m.user_id}>
                  {name}
                  {access.memberById.get(m.user_id)?.email && (
                    <span className="ml-2 text-sm text-bc-text-muted">
                      {access.memberById.get(m.user_id)?.email}
                    </span>
                  )}
                </span>
                {manages ? (
                  <Select
                    fieldSize="sm"
                    aria-label={t('project.roleOf', { name })}
                    value={m.role === 'viewer' ? 'viewer' : 'contributor'}
                    disabled={reroling.isPending}
                    onChange={(e) =>
                      reroling.mutate({ userId: m.user_id, role: e.target.value as ProjectRole })
                    }
                  >
                    <option value="contributor">{t('project.contributor')}</option>
                    <option value="viewer">{t('project.viewer')}</option>
                  </Select>
                ) : (
                  <span className="text-sm text-bc-text-muted">{m.role}</span>
                )}
                {(manages || m.user_id === access.user.id) && (
                  <Button
                    size="icon"
                    variant="ghost"
                    aria-label={t('project.removeMember', { name })}
                    title={t('project.remove')}
                    onClick={() => remove(m.user_id)}
                  >
                    <X size={14} aria-hidden />
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {dialog}
    </div>
  );
}

function openTeamChat(chatId: string) {
  // The team chat view opens on a team chat only with no partner chosen.
  useUiStore.getState().setActiveDmPartner(null);
  navigate('team-chat', { chatId });
}

function StartChatForm({ projectId, onClose }: { projectId: string; onClose(): void }) {
  const access = useSessionAccess();
  const members = useProjectMembers(projectId);
  const starting = useStartProjectTeamChat(access.accountId, projectId, access.user.id);
  const [title, setTitle] = useState('');
  // Pre-ticked with the project's members until the user changes a tick.
  const [ticked, setTicked] = useState<ReadonlySet<string> | null>(null);
  const chosen =
    ticked ??
    new Set((members.data ?? []).map((m) => m.user_id).filter((id) => id !== access.user.id));
  const busy = starting.isPending;
  const error = starting.error ? errorText(starting.error) : null;
  const [leftOver, setLeftOver] = useState<{ chatId: string; names: string[] } | null>(null);
  const toggle = (id: string) => {
    const next = new Set(chosen);
    if (!next.delete(id)) next.add(id);
    setTicked(next);
  };
  const start = () =>
    starting.mutate(
      { title: title.trim(), memberIds: [...chosen] },
      {
        onSuccess: (started) => {
          if (!started.failed.length) {
            onClose();
            openTeamChat(started.chatId);
            return;
          }
          setLeftOver({
            chatId: started.chatId,
            names: started.failed.map((f) => `${access.displayName(f.userId)} (${f.error})`),
          });
        },
      },
    );
  const others = access.members.filter((m) => m.userId !== access.user.id);
  if (leftOver)
    return (
      <div
        role="alert"
        className="mb-4 rounded-md border border-bc-warning bg-bc-warning-light p-3"
      >
        <p className="text-base text-bc-text">
          {t('project.membersNotAdded', { names: leftOver.names.join(', ') })}
        </p>
        <div className="mt-2 flex justify-end gap-1.5">
          <Button size="sm" variant="ghost" onClick={onClose}>
            {t('project.close')}
          </Button>
          <Button size="sm" onClick={() => openTeamChat(leftOver.chatId)}>
            {t('project.openChat')}
          </Button>
        </div>
      </div>
    );
  return (
    <div className="mb-4 flex flex-col gap-2 rounded-md border border-bc-border p-3">
      <Input
        autoFocus
        aria-label={t('chat.title')}
        placeholder={t('project.chatTitle')}
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <ul aria-label={t('project.chatMembers')} className="max-h-48 overflow-y-auto">
        {others.map((m) => (
          <li key={m.userId}>
            <label className="flex cursor-pointer items-center gap-2 rounded px-1.5 py-1 text-base hover:bg-bc-surface-hover">
              <Checkbox checked={chosen.has(m.userId)} onChange={() => toggle(m.userId)} />
              <span className="truncate">{access.displayName(m.userId)}</span>
            </label>
          </li>
        ))}
      </ul>
      <FormError>{error}</FormError>
      <div className="flex justify-end gap-1.5">
        <Button size="sm" variant="ghost" onClick={onClose}>
          {t('common.cancel')}
        </Button>
        <Button size="sm" disabled={!title.trim() || busy} onClick={start}>
          {t('project.start')}
        </Button>
      </div>
    </div>
  );
}

export function ChatsTab({ projectId }: { projectId: string }) {
  const chats = useProjectChats(projectId);
  const [starting, setStarting] = useState(false);
  return (
    <div className="p-6">
      <Heading
        action={
          !starting && (
            <Button size="sm" onClick={() => setStarting(true)}>
              {t('project.startTeamChat')}
            </Button>
          )
        }
      >
        {t('project.projectChats')}
      </Heading>
      {starting && <StartChatForm projectId={projectId} onClose={() => setStarting(false)} />}
      <QueryState query={chats} empty="No project chats yet." />
      {!!chats.data?.length && (
        <ul aria-label={t('project.projectChatsList')} className="flex flex-col gap-1">
          {chats.data.map((c) => (
            <li key={c.id}>
              <Button
                variant="row"
                size="none"
                onClick={() => openTeamChat(c.id)}
                className="flex w-full items-center justify-between rounded-md px-3 py-1.5 text-left text-base hover:bg-bc-surface-hover"
              >
                <span className="truncate">{c.title}</span>
                <span className="text-xs text-bc-text-muted">{formatDate(c.updated_at)}</span>
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
