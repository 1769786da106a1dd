// The projects view: the list with its add form on the left; the chosen
// project's header (status, Archive) and its Files, Members and Chats tabs.

import { FolderClosed, Pencil, Plus } from 'lucide-react';
import { useState, type FormEvent } from 'react';

import { errorText } from '../lib/errors';
import { navigate, useNavigation } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { FormError, Input, TextArea } from '../ui/Field';
import { t } from '../ui/i18n';
import { EmptyState, ErrorBox } from '../ui/States';
import { Tab, TabList, TabPanel, Tabs } from '../ui/Tabs';
import { ChatsTab, FilesTab, MembersTab } from './ProjectTabs';
import {
  archiveProject,
  deleteProject,
  editProject,
  unarchiveProject,
  useCreateProject,
  useProjectFiles,
  useProjects,
  useProjectWrite,
  type Project,
  type ProjectEdit,
} from '../data/projects';
import { Dialog } from '../ui/Dialog';
import { offerUndo } from '../ui/Undo';
import { useConfirm } from '../ui/useConfirm';

function AddProjectForm({ onCreated }: { onCreated(projectId: string): void }) {
  const access = useSessionAccess();
  const create = useCreateProject(access.accountId, access.user.id);
  const [name, setName] = useState('');
  const [systemPrompt, setSystemPrompt] = useState('');
  const busy = create.isPending;
  const error = create.error ? errorText(create.error) || 'Failed to create project' : null;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim() || busy) return;
    create.mutate(
      { name: name.trim(), systemPrompt },
      {
        onSuccess: (created) => {
          setName('');
          setSystemPrompt('');
          onCreated(created.id);
        },
      },
    );
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-1.5 border-b border-bc-border p-3">
      <div className="flex gap-1.5">
        <Input
          autoFocus
          required
          fieldSize="sm"
          aria-label={t('project.projectName')}
          placeholder={t('project.projectName')}
          value={name}
          onChange={(e) => setName(e.target.value)}
          className="min-w-0 flex-1"
        />
        <Button type="submit" size="sm" disabled={!name.trim() || busy}>
          {t('project.createAction')}
        </Button>
      </div>
      <TextArea
        fieldSize="sm"
        rows={2}
        aria-label={t('project.systemPromptOptional')}
        placeholder={t('project.systemPromptOptional')}
        value={systemPrompt}
        onChange={(e) => setSystemPrompt(e.target.value)}
      />
      <FormError>{error}</FormError>
    </form>
  );
}

function ProjectList({ selectedId }: { selectedId: string | null }) {
  const access = useSessionAccess();
  const projects = useProjects(access.accountId);
  const [adding, setAdding] = useState(false);
  return (
    <aside
      aria-label={t('sidebar.projects')}
      className="flex w-[260px] shrink-0 flex-col border-r border-bc-border bg-bc-surface-alt"
    >
      <div className="flex items-center justify-between px-3 py-2.5">
        <h2 className="text-md font-semibold">{t('sidebar.projects')}</h2>
        <Button
          size="icon"
          variant="ghost"
          aria-label={t('project.newProject')}
          title={t('project.newProject')}
          aria-expanded={adding}
          disabled={!access.accountId}
          onClick={() => setAdding((a) => !a)}
        >
          <Plus size={14} aria-hidden />
        </Button>
      </div>
      {adding && (
        <AddProjectForm
          onCreated={(id) => {
            setAdding(false);
            navigate('projects', { projectId: id });
          }}
        />
      )}
      <ul
        aria-label={t('project.projectList')}
        className="min-h-0 flex-1 overflow-y-auto px-1.5 py-1"
      >
        {projects.isLoading ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">{t('common.loading')}</li>
        ) : projects.error ? (
          <li>
            <ErrorBox message={errorText(projects.error)} onRetry={() => void projects.refetch()} />
          </li>
        ) : !projects.data?.length ? (
          <li className="px-2 py-1 text-sm text-bc-text-muted">
            {t('project.noProjectsYetCreate')}
          </li>
        ) : (
          projects.data.map((p) => (
            <li key={p.id}>
              <Button
                variant="row"
                size="none"
                aria-current={p.id === selectedId ? 'true' : undefined}
                onClick={() => navigate('projects', { projectId: p.id })}
                className={`flex w-full flex-col rounded-md px-2 py-1.5 text-left ${
                  p.id === selectedId
                    ? 'bg-bc-accent-light text-bc-accent'
                    : 'text-bc-text hover:bg-bc-surface-hover'
                }`}
              >
                <span className="truncate text-base">{p.name}</span>
                <span className="text-xs text-bc-text-muted">
                  {p.status === 'archived' ? 'Archived' : 'Active'}
                </span>
              </Button>
            </li>
          ))
        )}
      </ul>
    </aside>
  );
}

/** Who changes a project: its owner and the account's owners and managers. */
export function mayManageProject(project: Project, userId: string | null, role: string | null) {
  return project.owner_id === userId || role === 'owner' || role === 'manager';
}

function ProjectDetail({ project }: { project: Project }) {
  const access = useSessionAccess();
  const files = useProjectFiles(project.id);
  const [tab, setTab] = useState('files');
  const [editing, setEditing] = useState(false);
  const { ask, dialog } = useConfirm();
  const archiving = useProjectWrite(archiveProject);
  const unarchiving = useProjectWrite(unarchiveProject);
  const deleting = useProjectWrite(deleteProject);
  const failure = archiving.error ?? unarchiving.error;
  const error = failure ? errorText(failure) : null;
  const active = project.status !== 'archived';
  const manages = mayManageProject(project, access.user.id, access.role);
  const deletes = project.owner_id === access.user.id || access.role === 'owner';
  const busy = archiving.isPending || unarchiving.isPending || deleting.isPending;

  const archive = () =>
    ask({
      title: t('project.archiveTitle', { name: project.name }),
      description: t('project.archiveEffect'),
      confirmLabel: t('project.archive'),
      onConfirm: async () => {
        await archiving.mutateAsync(project.id);
        offerUndo(t('project.archived', { name: project.name }), () =>
          unarchiving.mutateAsync(project.id),
        );
      },
    });
  const remove = () =>
    ask({
      title: t('project.deleteTitle', { name: project.name }),
      description: t('project.deleteEffect', { count: files.data?.length ?? 0 }),
      confirmLabel: t('common.delete'),
      destructive: true,
      onConfirm: async () => {
        await deleting.mutateAsync(project.id);
        navigate('projects', { projectId: '' });
      },
    });

  return (
    <section aria-label={project.name} className="flex min-w-0 flex-1 flex-col">
      <header className="flex items-start gap-3 border-b border-bc-border px-6 py-4">
        <div className="min-w-0 flex-1">
          <div className="flex min-h-8 items-center gap-2">
            <h2 className="truncate text-xl font-semibold">{project.name}</h2>
            <Badge tone={active ? 'accent' : 'muted'}>{active ? 'Active' : 'Archived'}</Badge>
          </div>
          {project.description && (
            <p className="mt-1 text-base text-bc-text-muted">{project.description}</p>
          )}
          <FormError>{error}</FormError>
        </div>
        {manages && (
          <div className="flex gap-1.5">
            <Button variant="outline" size="sm" disabled={busy} onClick={() => setEditing(true)}>
              <Pencil size={13} aria-hidden />
              {t('project.edit')}
            </Button>
            {active ? (
              <Button variant="outline" size="sm" disabled={busy} onClick={archive}>
                {t('project.archive')}
              </Button>
            ) : (
              <Button
                variant="outline"
                size="sm"
                disabled={busy}
                onClick={() => unarchiving.mutate(project.id)}
              >
                {t('project.unarchive')}
              </Button>
            )}
            {deletes && (
              <Button variant="danger-outline" size="sm" disabled={busy} onClick={remove}>
                {t('common.delete')}
              </Button>
            )}
          </div>
        )}
      </header>
      <Tabs value={tab} onValueChange={setTab} className="flex-1">
        <TabList label={t('project.project')}>
          <Tab value="files">{t('project.filesCount', { count: files.data?.length ?? 0 })}</Tab>
          <Tab value="members">{t('project.members')}</Tab>
          <Tab value="chats">{t('sidebar.chats')}</Tab>
        </TabList>
        <TabPanel value="files">
          <FilesTab projectId={project.id} files={files} manages={manages} />
        </TabPanel>
        <TabPanel value="members">
          <MembersTab projectId={project.id} ownerId={project.owner_id} manages={manages} />
        </TabPanel>
        <TabPanel value="chats">
          <ChatsTab projectId={project.id} />
        </TabPanel>
      </Tabs>
      {editing && <EditProjectDialog project={project} onClose={() => setEditing(false)} />}
      {dialog}
    </section>
  );
}

function EditProjectDialog({ project, onClose }: { project: Project; onClose(): void }) {
  const saving = useProjectWrite((edit: ProjectEdit) => editProject(project.id, edit));
  const [edit, setEdit] = useState<ProjectEdit>({
    name: project.name,
    description: project.description ?? '',
    systemPrompt: project.system_prompt ?? '',
  });
  const save = (e: FormEvent) => {
    e.preventDefault();
    if (!edit.name.trim() || saving.isPending) return;
    saving.mutate(edit, { onSuccess: onClose });
  };
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && !saving.isPending && onClose()}
      title={t('project.editTitle')}
      width={520}
    >
      <form onSubmit={save} className="flex flex-col gap-2">
        <label className="flex flex-col gap-1 text-sm">
          {t('project.projectName')}
          <Input
            autoFocus
            required
            value={edit.name}
            onChange={(e) => setEdit((d) => ({ ...d, name: e.target.value }))}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          {t('project.description')}
          <Input
            value={edit.description}
            onChange={(e) => setEdit((d) => ({ ...d, description: e.target.value }))}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          {t('project.systemPrompt')}
          <TextArea
            rows={6}
            value={edit.systemPrompt}
            onChange={(e) => setEdit((d) => ({ ...d, systemPrompt: e.target.value }))}
          />
        </label>
        <FormError>{saving.error ? errorText(saving.error) : null}</FormError>
        <div className="flex justify-end gap-2 pt-1">
          <Button variant="outline" disabled={saving.isPending} onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" disabled={!edit.name.trim() || saving.isPending}>
            {saving.isPending ? t('project.saving') : t('common.save')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function ProjectsView() {
  const access = useSessionAccess();
  const projectId = useNavigation((s) => s.projectId);
  const projects = useProjects(access.accountId);
  const project = projects.data?.find((p) => p.id === projectId) ?? null;
  return (
    <div className="flex h-full min-h-0">
      <ProjectList selectedId={project?.id ?? null} />
      {project ? (
        // A fresh detail per project: tabs and forms start over.
        <ProjectDetail key={project.id} project={project} />
      ) : (
        <div className="flex-1">
          <EmptyState icon={FolderClosed} title={t('project.selectAProjectTo')} />
        </div>
      )}
    </div>
  );
}
