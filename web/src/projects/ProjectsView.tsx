// The projects view: the list with its add form on the left; the chosen
// project's header (status, Archive) and its Files, Members and Chats tabs.

import { FolderClosed, Plus } from 'lucide-react';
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
  useArchiveProject,
  useCreateProject,
  useProjectFiles,
  useProjects,
  type Project,
} from '../data/projects';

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

function ProjectDetail({ project }: { project: Project }) {
  const files = useProjectFiles(project.id);
  const [tab, setTab] = useState('files');
  const archiving = useArchiveProject();
  const error = archiving.error ? errorText(archiving.error) : null;
  const archive = () => archiving.mutate(project.id);
  const active = project.status !== 'archived';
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
        {active && (
          <Button variant="outline" size="sm" disabled={archiving.isPending} onClick={archive}>
            {t('project.archive')}
          </Button>
        )}
      </header>
      <Tabs value={tab} onValueChange={setTab} className="flex-1">
        <TabList label={t('project.project')}>
          <Tab value="files">{t('project.filesCount', { count: files.data?.length ?? 0 })}</Tab>
          <Tab value="members">{t('project.members')}</Tab>
          <Tab value="chats">{t('sidebar.chats')}</Tab>
        </TabList>
        <TabPanel value="files">
          <FilesTab projectId={project.id} files={files} />
        </TabPanel>
        <TabPanel value="members">
          <MembersTab projectId={project.id} />
        </TabPanel>
        <TabPanel value="chats">
          <ChatsTab projectId={project.id} />
        </TabPanel>
      </Tabs>
    </section>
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
