// The first-run checklist's steps the user completed, kept in the backend.

import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { parseRows } from '../backend/rows';

const StepRowSchema = v.object({ step_id: v.string(), completed: v.boolean() });

/** The ids of the steps the user completed. */
export async function fetchCompletedSteps(userId: string): Promise<Set<string>> {
  const { data, error } = await backend()
    .from('desktop_onboarding_status')
    .select('step_id, completed')
    .eq('user_id', userId);
  throwIfError(error);
  const rows = parseRows(StepRowSchema, data, 'a checklist step');
  return new Set(rows.filter((r) => r.completed).map((r) => r.step_id));
}

export async function completeStep(userId: string, stepId: string): Promise<void> {
  const { error } = await backend()
    .from('desktop_onboarding_status')
    .upsert(
      { user_id: userId, step_id: stepId, completed: true },
      { onConflict: 'user_id,step_id' },
    );
  throwIfError(error);
}
