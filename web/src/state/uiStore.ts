// The UI store shared by every view. Only `activeAccountId` survives a
// restart: it is written to the shell's key-value store under "ui-store" as
// {state: {activeAccountId}, version: 0} after every change and read back at
// start. Store failures are ignored (the account is then not remembered).

import { create } from 'zustand';

import { store as keyValueStore } from '../bridge/desktop';
import { logFailure } from '../lib/errors';

export interface UiState {
  activeAccountId: string | null;
  activeChatId: string | null;
  activeDmPartnerId: string | null;
  sidebarOpen: boolean;
  selectedProviderId: string | null;
  selectedModelId: string | null;
  activeSkillId: string | null;
  /** Messages pinned in this run (any chat). */
  pinnedMessageIds: ReadonlySet<string>;
  setActiveAccount(id: string | null): void;
  setActiveChat(id: string | null): void;
  setActiveDmPartner(id: string | null): void;
  toggleSidebar(): void;
  setSelectedProvider(id: string | null): void;
  setSelectedModel(id: string | null): void;
  setActiveSkill(id: string | null): void;
  togglePin(messageId: string): void;
}

export const UI_STORE_FILE = 'ui-store';
export const UI_STORE_KEY = 'ui-store';

interface Persisted {
  state: { activeAccountId: string | null };
  version: 0;
}

function persist(activeAccountId: string | null): void {
  const value: Persisted = { state: { activeAccountId }, version: 0 };
  keyValueStore
    .set(UI_STORE_FILE, UI_STORE_KEY, value)
    .catch(logFailure('[ui-store] Saving the UI store failed'));
}

export const useUiStore = create<UiState>()((set) => ({
  activeAccountId: null,
  activeChatId: null,
  activeDmPartnerId: null,
  sidebarOpen: true,
  selectedProviderId: null,
  selectedModelId: null,
  activeSkillId: null,
  pinnedMessageIds: new Set(),
  setActiveAccount: (id) => {
    set({ activeAccountId: id });
    persist(id);
  },
  setActiveChat: (id) => set({ activeChatId: id }),
  setActiveDmPartner: (id) => set({ activeDmPartnerId: id }),
  toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
  setSelectedProvider: (id) => set({ selectedProviderId: id }),
  setSelectedModel: (id) => set({ selectedModelId: id }),
  setActiveSkill: (id) => set({ activeSkillId: id }),
  togglePin: (id) =>
    set((s) => {
      const next = new Set(s.pinnedMessageIds);
      if (!next.delete(id)) next.add(id);
      return { pinnedMessageIds: next };
    }),
}));

/**
 * Reads the remembered account back. A value set meanwhile wins over the
 * stored one; unreadable values are ignored.
 */
export async function restoreUiStore(): Promise<void> {
  try {
    const saved = await keyValueStore.get<Persisted>(UI_STORE_FILE, UI_STORE_KEY);
    const id = saved?.state?.activeAccountId;
    if (typeof id === 'string' && useUiStore.getState().activeAccountId === null) {
      useUiStore.setState({ activeAccountId: id });
    }
  } catch {
    // not remembered
  }
}
