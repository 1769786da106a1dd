import type { SupabaseClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it } from 'vitest';

import { setBackendFactory } from '../backend/client';
import {
  cloneSkill,
  deleteSkill,
  mayShareSkills,
  SKILL_NOT_DELETED,
  skillModelLine,
  skillScope,
} from './skills';

afterEach(() => setBackendFactory(null));

/** Answers reads with `read` and writes with `write`, recording what was written. */
function fakeSkills(read: unknown, write: { data: unknown; error: unknown }) {
  const writes: { op: string; payload?: unknown }[] = [];
  setBackendFactory(
    () =>
      ({
        from() {
          let writing = false;
          const chain: Record<string, unknown> = {};
          for (const op of ['insert', 'delete']) {
            chain[op] = (payload?: unknown) => {
              writing = true;
              writes.push({ op, payload });
              return chain;
            };
          }
          for (const op of ['select', 'eq']) chain[op] = () => chain;
          chain.maybeSingle = async () => ({ data: read, error: null });
          chain.single = async () => write;
          chain.then = (resolve: (v: unknown) => void) =>
            resolve(writing ? write : { data: read, error: null });
          return chain;
        },
      }) as unknown as SupabaseClient,
  );
  return writes;
}

describe('skills', () => {
  it('clones a built-in as a personal, non-required copy', async () => {
    const writes = fakeSkills(
      {
        id: 's1',
        name: 'Summarise',
        description: 'Bullets',
        system_prompt: 'Summarise.',
        model: 'm',
        provider: 'anthropic',
        is_builtin: true,
        is_required: true,
        is_tenant_wide: true,
      },
      { data: { id: 's2', name: 'Summarise (Copy)' }, error: null },
    );
    await cloneSkill('s1', 'acc', 'me');
    expect(writes[0]!.payload).toEqual({
      account_id: 'acc',
      owner_id: 'me',
      name: 'Summarise (Copy)',
      description: 'Bullets',
      system_prompt: 'Summarise.',
      model: 'm',
      provider: 'anthropic',
      is_tenant_wide: false,
      is_builtin: false,
      is_required: false,
    });
  });

  it('says when the skill to clone is gone', async () => {
    const writes = fakeSkills(null, { data: null, error: null });
    await expect(cloneSkill('s1', 'acc', 'me')).rejects.toThrow('Skill not found');
    expect(writes).toEqual([]);
  });

  it('reports a delete the row rules refused (no row matched) instead of success', async () => {
    fakeSkills(null, { data: [], error: null });
    await expect(deleteSkill('s1')).rejects.toThrow(SKILL_NOT_DELETED);
    fakeSkills(null, { data: [{ id: 's1' }], error: null });
    await expect(deleteSkill('s1')).resolves.toBeUndefined();
  });

  it.each([
    ['authenticated', 'member', false],
    ['authenticated', 'viewer', false],
    [undefined, null, false],
    ['admin', 'member', true],
    ['owner', null, true],
    ['authenticated', 'owner', true],
    ['authenticated', 'manager', true],
  ] as const)('token role %s, account role %s: may share skills = %s', (token, account, may) => {
    expect(mayShareSkills(token, account)).toBe(may);
  });

  it('labels scope and model', () => {
    expect(skillScope({ is_builtin: true, is_tenant_wide: true })).toBe('Built-in');
    expect(skillScope({ is_builtin: false, is_tenant_wide: true })).toBe('Tenant-wide');
    expect(skillScope({ is_builtin: false, is_tenant_wide: false })).toBe('Personal');
    expect(skillModelLine({ provider: 'openai', model: 'gpt' })).toBe('openai / gpt');
    expect(skillModelLine({ provider: 'openai', model: null })).toBe('openai');
    expect(skillModelLine({ provider: null, model: 'gpt' })).toBeNull();
  });
});
