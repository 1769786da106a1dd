// What one user's session leaves in this process, forgotten when it ends so
// the next user on this device never sees it: the cache of backend reads,
// the drafts, the messages on their way and the questions travelling.

import type { QueryClient } from '@tanstack/react-query';

import { usePending } from '../data/messaging/pending';
import { useUpdates } from '../data/updates';
import { useTravelling } from '../state/travelling';
import { useUiStore } from '../state/uiStore';

export function forgetSessionState(queries: QueryClient): void {
  queries.clear();
  useUiStore.getState().clearDrafts();
  usePending.getState().clear();
  useTravelling.getState().clear();
  // What the last user's account was offered is theirs.
  useUpdates.getState().clear();
}
