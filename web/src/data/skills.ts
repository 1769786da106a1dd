// Skills: named system prompts (with an optional provider and model) that a
// user makes active for their AI chats. Built-in skills come with the
// platform, tenant-wide ones are shared by the account, the rest are
// personal. Row rules decide which a user sees.

import { queryOptions, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { key } from './keys';
import { NamedRowSchema, nullableText, parseReturned, parseRow, parseRows } from '../backend/rows';

export const SkillRowSchema = v.object({
  id: v.string(),
  account_id: nullableText,
  owner_id: nullableText,
  name: v.string(),
  description: nullableText,
  system_prompt: nullableText,
  model: nullableText,
  provider: nullableText,
  is_tenant_wide: v.boolean(),
  is_required: v.boolean(),
  is_builtin: v.boolean(),
  created_at: v.string(),
  updated_at: v.string(),
});
export type SkillRow = v.InferOutput<typeof SkillRowSchema>;

/** What a copy of a skill takes from it. */
const CopiedSkillSchema = v.pick(SkillRowSchema, [
  'name',
  'description',
  'system_prompt',
  'model',
  'provider',
]);

export const SKILL_COLUMNS =
  'id, account_id, owner_id, name, description, system_prompt, model, provider, is_tenant_wide, is_required, is_builtin, created_at, updated_at';

export const skillKeys = {
  all: key('desktop-skills'),
  list: (accountId: string | null) => key('desktop-skills', accountId),
};

export const NOT_AUTHENTICATED = 'Not authenticated';

export function skillsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: skillKeys.list(accountId),
    enabled: !!accountId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_skills')
        .select(SKILL_COLUMNS)
        // Built-ins (no account) and this account's own; the row rules would
        // also let through skills of the user's other accounts.
        .or(`account_id.is.null,account_id.eq.${accountId}`)
        .order('name', { ascending: true });
      throwIfError(error);
      return parseRows(SkillRowSchema, data, 'a skill');
    },
  });
}

export function useSkills(accountId: string | null) {
  return useQuery(skillsQuery(accountId));
}

/** "Built-in", "Tenant-wide" or "Personal". */
export function skillScope(skill: Pick<SkillRow, 'is_builtin' | 'is_tenant_wide'>): string {
  if (skill.is_builtin) return 'Built-in';
  return skill.is_tenant_wide ? 'Tenant-wide' : 'Personal';
}

/** "provider / model", the provider alone, or null without one. */
export function skillModelLine(skill: Pick<SkillRow, 'provider' | 'model'>): string | null {
  if (!skill.provider) return null;
  return skill.model ? `${skill.provider} / ${skill.model}` : skill.provider;
}

/**
 * Who may offer a skill to the whole account: a token whose role claim is
 * "admin" or "owner", or an owner or manager of the account (the row rule's
 * own test, so the choice is never offered to someone it would refuse, nor
 * hidden from someone it allows).
 */
export function mayShareSkills(tokenRole: string | undefined, accountRole: string | null): boolean {
  return (
    tokenRole === 'admin' ||
    tokenRole === 'owner' ||
    accountRole === 'owner' ||
    accountRole === 'manager'
  );
}

export interface NewSkill {
  name: string;
  description: string;
  systemPrompt: string;
  provider: string | null;
  model: string | null;
  tenantWide: boolean;
}

export async function createSkill(
  accountId: string,
  ownerId: string | null,
  skill: NewSkill,
): Promise<{ id: string; name: string }> {
  if (!ownerId) throw new Error(NOT_AUTHENTICATED);
  const { data, error } = await backend()
    .from('desktop_skills')
    .insert({
      account_id: accountId,
      owner_id: ownerId,
      name: skill.name,
      description: skill.description || null,
      system_prompt: skill.systemPrompt,
      model: skill.model,
      provider: skill.provider,
      is_tenant_wide: skill.tenantWide,
      is_builtin: false,
    })
    .select('id, name')
    .single();
  throwIfError(error);
  return parseReturned(NamedRowSchema, data, 'the new skill');
}

/** A personal copy of a skill, named "{name} (Copy)". */
export async function cloneSkill(
  skillId: string,
  accountId: string,
  ownerId: string | null,
): Promise<{ id: string; name: string }> {
  if (!ownerId) throw new Error(NOT_AUTHENTICATED);
  const { data: source, error: readError } = await backend()
    .from('desktop_skills')
    .select('name, description, system_prompt, model, provider')
    .eq('id', skillId)
    .maybeSingle();
  throwIfError(readError);
  const s = parseRow(CopiedSkillSchema, source, 'a skill');
  if (!s) throw new Error('Skill not found');
  const { data, error } = await backend()
    .from('desktop_skills')
    .insert({
      account_id: accountId,
      owner_id: ownerId,
      name: `${s.name} (Copy)`,
      description: s.description,
      system_prompt: s.system_prompt ?? '',
      model: s.model,
      provider: s.provider,
      is_tenant_wide: false,
      is_builtin: false,
      is_required: false,
    })
    .select('id, name')
    .single();
  throwIfError(error);
  return parseReturned(NamedRowSchema, data, 'the copied skill');
}

/**
 * Deletes a skill. The row rules let a user delete only what they may (their
 * own, or tenant-wide ones as an owner or manager); a refused delete matches
 * no row, which is reported rather than taken for success.
 */
export async function deleteSkill(skillId: string): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_skills')
    .delete()
    .eq('id', skillId)
    .select('id');
  throwIfError(error);
  if (!data?.length) throw new Error(SKILL_NOT_DELETED);
}

/** Changes a skill; a change the row rules refused is reported, not taken for success. */
export async function updateSkill(skillId: string, skill: NewSkill): Promise<void> {
  const { data, error } = await backend()
    .from('desktop_skills')
    .update({
      name: skill.name,
      description: skill.description || null,
      system_prompt: skill.systemPrompt,
      model: skill.model,
      provider: skill.provider,
      is_tenant_wide: skill.tenantWide,
    })
    .eq('id', skillId)
    .select('id');
  throwIfError(error);
  if (!data?.length) throw new Error(SKILL_NOT_CHANGED);
}

export const SKILL_NOT_CHANGED =
  'This skill was not changed: only its owner, or an account admin for a tenant-wide skill, can edit it';

/** Who edits (and deletes) a skill, as the row rules decide it. */
export function mayEditSkill(
  skill: Pick<SkillRow, 'is_builtin' | 'is_tenant_wide' | 'owner_id'>,
  userId: string | null,
  mayShare: boolean,
): boolean {
  if (skill.is_builtin) return false;
  return skill.is_tenant_wide ? mayShare : skill.owner_id === userId;
}

export const SKILL_NOT_DELETED =
  'This skill was not deleted: only its owner or an account admin can delete it';

// ---- writes as mutations: each reads the skill lists again ---------------

function useSkillWrite<A, R>(write: (args: A) => Promise<R>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: write,
    onSettled: () => client.invalidateQueries({ queryKey: skillKeys.all }),
  });
}

export function useCreateSkill(accountId: string, ownerId: string | null) {
  return useSkillWrite((skill: NewSkill) => createSkill(accountId, ownerId, skill));
}

export function useCloneSkill(accountId: string, ownerId: string | null) {
  return useSkillWrite((skillId: string) => cloneSkill(skillId, accountId, ownerId));
}

export function useUpdateSkill(skillId: string) {
  return useSkillWrite((skill: NewSkill) => updateSkill(skillId, skill));
}

export function useDeleteSkill() {
  return useSkillWrite(deleteSkill);
}
