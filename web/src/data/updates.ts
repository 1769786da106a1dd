// Updates as the account's policy allows them: the update service is asked
// with the account and the member's token, and a release it offers is
// shown (and installed) only when the backend's decision for the account
// allows it, so a policy of "disabled", a release waiting for approval or
// one an administrator rejected never reaches the member, whatever is
// offered. Checked at start and every six hours; Settings can ask at once.

import * as v from 'valibot';
import { create } from 'zustand';

import { backend, throwIfError } from '../backend/client';
import { parseRows } from '../backend/rows';
import { updater, type Update } from '../bridge/desktop';

/** How often the running app asks again. */
export const UPDATE_CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export interface UpdateDecision {
  allowed: boolean;
  mode: string;
  /** Why not, in the member's words. */
  reason: string | null;
}

const DecisionSchema = v.object({
  allowed: v.boolean(),
  mode: v.string(),
  reason: v.nullish(v.string(), null),
});

/** What the account's policy says of installing `version`. */
export async function updateDecision(accountId: string, version: string): Promise<UpdateDecision> {
  const { data, error } = await backend().rpc('desktop_update_decision', {
    p_account_id: accountId,
    p_version: version,
  });
  throwIfError(error);
  const row = parseRows(DecisionSchema, data, 'an update decision')[0];
  // No answer is no permission.
  return row ?? { allowed: false, mode: 'unknown', reason: 'The update policy could not be read.' };
}

export type UpdateCheck =
  | { kind: 'none' }
  | { kind: 'offered'; update: Update }
  | { kind: 'held'; update: Update; reason: string };

/** Asks the update service for the account, and what its policy says of the offer. */
export async function checkForUpdate(
  accountId: string,
  getAccessToken: () => Promise<string | null>,
): Promise<UpdateCheck> {
  const accessToken = await getAccessToken();
  const update = await updater.check({ accountId, accessToken });
  if (!update) return { kind: 'none' };
  const decision = await updateDecision(accountId, update.version);
  return decision.allowed
    ? { kind: 'offered', update }
    : { kind: 'held', update, reason: decision.reason ?? 'Not allowed by your organisation.' };
}

interface UpdateState {
  /** The last check's answer (null: not checked yet). */
  last: UpdateCheck | null;
  checkedAt: number | null;
  set(check: UpdateCheck): void;
  clear(): void;
}

export const useUpdates = create<UpdateState>()((set) => ({
  last: null,
  checkedAt: null,
  set: (last) => set({ last, checkedAt: Date.now() }),
  clear: () => set({ last: null, checkedAt: null }),
}));

/**
 * Installs the offered release once more allowed by the account's policy
 * (it may have changed since the check); any other release the service
 * offers meanwhile is refused by the installer.
 */
export async function installAllowedUpdate(
  accountId: string,
  getAccessToken: () => Promise<string | null>,
  version: string,
  onProgress: Parameters<typeof updater.downloadAndInstall>[0],
): Promise<Update | null> {
  const decision = await updateDecision(accountId, version);
  if (!decision.allowed) throw new Error(decision.reason ?? 'Not allowed by your organisation.');
  return updater.downloadAndInstall(onProgress, {
    accountId,
    accessToken: await getAccessToken(),
    version,
  });
}
