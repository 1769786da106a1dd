// The skill list (click to make a skill active; clone built-ins, delete the
// rest) and the editor that creates a skill. The settings view places them.

import { Copy, Pencil, Trash2, Users } from 'lucide-react';
import { useState, type FormEvent } from 'react';

import { useTenantProviders } from '../data/chats';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { Button } from '../ui/Button';
import { FormError, Input, Select, TextArea, Checkbox } from '../ui/Field';
import { t } from '../ui/i18n';
import { useConfirm } from '../ui/useConfirm';
import { ErrorBox } from '../ui/States';
import {
  mayEditSkill,
  mayShareSkills,
  skillModelLine,
  skillScope,
  useCloneSkill,
  useCreateSkill,
  useDeleteSkill,
  useSkills,
  useUpdateSkill,
  type SkillRow,
} from '../data/skills';

function SkillItem({
  skill,
  active,
  onError,
  onEdit,
}: {
  skill: SkillRow;
  active: boolean;
  onError(message: string | null): void;
  onEdit(): void;
}) {
  const access = useSessionAccess();
  const cloning = useCloneSkill(access.accountId, access.user.id);
  const deleting = useDeleteSkill();
  const { ask, dialog } = useConfirm();
  const busy = cloning.isPending || deleting.isPending;
  const editable = mayEditSkill(
    skill,
    access.user.id,
    mayShareSkills(access.user.tokenRole, access.role),
  );
  const failed = (e: Error) => onError(errorText(e));
  const clone = () => {
    onError(null);
    cloning.mutate(skill.id, { onError: failed });
  };
  const remove = () =>
    ask({
      title: t('settings.deleteSkillTitle', { name: skill.name }),
      description: skill.is_tenant_wide
        ? t('settings.deleteTeamSkillEffect')
        : t('settings.deleteSkillEffect'),
      confirmLabel: t('common.delete'),
      destructive: true,
      onConfirm: async () => {
        onError(null);
        await deleting.mutateAsync(skill.id);
        // A deleted skill no longer shapes sends.
        if (useUiStore.getState().activeSkillId === skill.id)
          useUiStore.getState().setActiveSkill(null);
      },
    });
  const modelLine = skillModelLine(skill);
  return (
    <li
      data-skill={skill.name}
      aria-current={active ? 'true' : undefined}
      className={`flex items-center gap-2 rounded-md border px-3 py-2 ${
        active
          ? 'border-bc-accent bg-bc-accent-light'
          : 'border-bc-border hover:bg-bc-surface-hover'
      }`}
    >
      <Button
        variant="row"
        size="none"
        onClick={() => useUiStore.getState().setActiveSkill(skill.id)}
        className="flex min-w-0 flex-1 flex-col text-left"
      >
        <span className="flex items-center gap-1.5 text-base font-medium">
          <span className="truncate">{skill.name}</span>
          {skill.is_tenant_wide && (
            <Users
              size={12}
              className="shrink-0 text-bc-text-muted"
              aria-label={t('settings.teamSkill')}
            />
          )}
        </span>
        <span className="text-xs text-bc-text-muted">
          {skillScope(skill)}
          {modelLine && ` · ${modelLine}`}
        </span>
      </Button>
      {skill.is_builtin ? (
        <Button size="sm" variant="outline" disabled={busy} onClick={clone}>
          <Copy size={12} aria-hidden />
          {t('settings.clone')}
        </Button>
      ) : (
        <>
          {editable && (
            <Button
              size="icon"
              variant="ghost"
              title={t('settings.editSkill')}
              aria-label={`Edit ${skill.name}`}
              disabled={busy}
              onClick={onEdit}
            >
              <Pencil size={13} aria-hidden />
            </Button>
          )}
          <Button
            size="icon"
            variant="ghost"
            title={t('common.delete')}
            aria-label={`Delete ${skill.name}`}
            disabled={busy}
            onClick={remove}
          >
            <Trash2 size={13} aria-hidden />
          </Button>
        </>
      )}
      {dialog}
    </li>
  );
}

export function SkillList({ onNew, onEdit }: { onNew(): void; onEdit(skill: SkillRow): void }) {
  const access = useSessionAccess();
  const skills = useSkills(access.accountId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const [error, setError] = useState<string | null>(null);
  return (
    <div>
      <div className="mb-2 flex items-center justify-between">
        <h2 className="text-md font-semibold">{t('sidebar.skills')}</h2>
        <Button size="sm" variant="outline" onClick={onNew}>
          {t('settings.newSkill')}
        </Button>
      </div>
      <FormError>{error}</FormError>
      {skills.isLoading ? (
        <p className="text-sm text-bc-text-muted">{t('common.loading')}</p>
      ) : skills.error ? (
        <ErrorBox message={errorText(skills.error)} onRetry={() => void skills.refetch()} />
      ) : !skills.data?.length ? (
        <p className="text-sm text-bc-text-muted">{t('settings.noSkillsYet')}</p>
      ) : (
        <ul aria-label={t('sidebar.skills')} className="flex flex-col gap-1.5">
          {skills.data.map((s) => (
            <SkillItem
              key={s.id}
              skill={s}
              active={s.id === activeSkillId}
              onError={setError}
              onEdit={() => onEdit(s)}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

const DEFAULT_OPTION = 'Default (user picks)';

/** Makes a new skill, or changes `skill`. */
export function SkillEditor({ skill, onClose }: { skill?: SkillRow; onClose(): void }) {
  const access = useSessionAccess();
  const providers = useTenantProviders(access.accountId, access.getAccessToken);
  const [name, setName] = useState(skill?.name ?? '');
  const [description, setDescription] = useState(skill?.description ?? '');
  const [systemPrompt, setSystemPrompt] = useState(skill?.system_prompt ?? '');
  const [provider, setProvider] = useState(skill?.provider ?? '');
  const [model, setModel] = useState(skill?.model ?? '');
  const [tenantWide, setTenantWide] = useState(skill?.is_tenant_wide ?? false);
  const created = useCreateSkill(access.accountId, access.user.id);
  const updated = useUpdateSkill(skill?.id ?? '');
  const creation = skill ? updated : created;
  const saving = creation.isPending;
  const error = creation.error ? errorText(creation.error) : null;
  const title = skill ? t('settings.editSkillTitle') : t('settings.createSkill');
  const mayShare = mayShareSkills(access.user.tokenRole, access.role);
  const models = providers.data?.find((p) => p.id === provider)?.models ?? [];
  const save = (e: FormEvent) => {
    e.preventDefault();
    if (!name.trim() || !systemPrompt.trim() || saving) return;
    const values = {
      name: name.trim(),
      description: description.trim(),
      systemPrompt,
      provider: provider || null,
      model: model || null,
      // A skill shared by someone else stays shared when one who may not share edits it.
      tenantWide: mayShare ? tenantWide : (skill?.is_tenant_wide ?? false),
    };
    if (skill) updated.mutate(values, { onSuccess: onClose });
    else created.mutate(values, { onSuccess: onClose });
  };
  const label = 'flex flex-col gap-1 text-sm font-medium text-bc-text-muted';
  return (
    <form
      aria-label={title}
      onSubmit={save}
      className="flex flex-col gap-3 rounded-md border border-bc-border p-4"
    >
      <h3 className="text-base font-semibold">{title}</h3>
      <label className={label}>
        {t('settings.name')}
        <Input required autoFocus value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className={label}>
        {t('settings.description')}
        <Input value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label className={label}>
        {t('settings.systemPrompt')}
        <TextArea
          required
          rows={6}
          value={systemPrompt}
          onChange={(e) => setSystemPrompt(e.target.value)}
        />
      </label>
      <div className="flex gap-3">
        <label className={`${label} flex-1`}>
          {t('chat.provider')}
          <Select
            value={provider}
            onChange={(e) => {
              setProvider(e.target.value);
              setModel('');
            }}
          >
            <option value="">{DEFAULT_OPTION}</option>
            {providers.data?.map((p) => (
              <option key={p.id} value={p.id}>
                {p.displayName}
              </option>
            ))}
          </Select>
        </label>
        <label className={`${label} flex-1`}>
          {t('chat.model')}
          <Select value={model} disabled={!provider} onChange={(e) => setModel(e.target.value)}>
            <option value="">{DEFAULT_OPTION}</option>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.displayName}
              </option>
            ))}
          </Select>
        </label>
      </div>
      {mayShare && (
        <label className="flex items-center gap-2 text-base">
          <Checkbox checked={tenantWide} onChange={(e) => setTenantWide(e.target.checked)} />
          {t('settings.makeAvailableToAll')}
        </label>
      )}
      <FormError>{error}</FormError>
      <div className="flex justify-end gap-2">
        <Button type="button" variant="ghost" onClick={onClose}>
          {t('common.cancel')}
        </Button>
        <Button type="submit" disabled={!name.trim() || !systemPrompt.trim() || saving}>
          {saving ? t('common.loading') : t('common.save')}
        </Button>
      </div>
    </form>
  );
}

/** The list, with the editor in its place while a skill is being made. */
export function SkillsSection() {
  const [editing, setEditing] = useState<SkillRow | 'new' | null>(null);
  return editing ? (
    <SkillEditor
      key={editing === 'new' ? 'new' : editing.id}
      skill={editing === 'new' ? undefined : editing}
      onClose={() => setEditing(null)}
    />
  ) : (
    <SkillList onNew={() => setEditing('new')} onEdit={setEditing} />
  );
}
