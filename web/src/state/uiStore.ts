// The UI store shared by every view. The active account, the drafts of the
// conversations, the muted conversations and the AI chats that use no tools
// survive a restart: they are written to the shell's key-value store under
// "ui-store" as {state: {activeAccountId, drafts, muted, toolsOff}, version: 0} (the account at once, a draft shortly after typing stops) and
// read back at start. Store failures are logged (nothing is then
// remembered). Drafts are dropped at sign-out.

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
  /** What is typed and not sent, per conversation ("dm:…", "chat:…", "ai:…"). */
  drafts: Readonly<Record<string, string>>;
  /** Files attached and not sent, per conversation (stored uploads). */
  draftFiles: Readonly<Record<string, readonly DraftFile[]>>;
  /** Conversations that raise no desktop notification and no side-bar dot. */
  muted: ReadonlySet<string>;
  /** AI chats whose assistant is not to use the hub's tools. */
  toolsOff: ReadonlySet<string>;
  /** A message to bring into view (and mark) once its conversation shows it: a search hit. */
  focusedMessage: FocusedMessage | null;
  setActiveAccount(id: string | null): void;
  setActiveChat(id: string | null): void;
  setActiveDmPartner(id: string | null): void;
  toggleSidebar(): void;
  setSelectedProvider(id: string | null): void;
  setSelectedModel(id: string | null): void;
  setActiveSkill(id: string | null): void;
  togglePin(messageId: string): void;
  setDraft(conversation: string, text: string): void;
  setDraftFiles(conversation: string, files: readonly DraftFile[]): void;
  /** A text that did not go back into its own conversation, before what was typed since. */
  giveBackDraft(conversation: string, text: string): void;
  clearDrafts(): void;
  toggleMute(conversation: string): void;
  setChatTools(chatId: string, on: boolean): void;
  focusMessage(target: FocusedMessage | null): void;
}

/** A message to bring into view: in a chat, or in the direct conversation with a person. */
export interface FocusedMessage {
  chatId?: string;
  dmPartnerId?: string;
  messageId: string;
  /** Words found in it, marked while it is in view. */
  terms?: readonly string[];
}

/** An attached file waiting in a draft: its stored upload and how its scan went. */
export interface DraftFile {
  name: string;
  type: string;
  size: number;
  storagePath: string;
  status: 'ready' | 'sanitised';
}

export const UI_STORE_FILE = 'ui-store';
export const UI_STORE_KEY = 'ui-store';

interface Persisted {
  state: {
    activeAccountId: string | null;
    drafts?: Record<string, string>;
    draftFiles?: Record<string, readonly DraftFile[]>;
    muted?: string[];
    toolsOff?: string[];
  };
  version: 0;
}

/** How long after the last keystroke a draft is written. */
export const DRAFT_SAVE_DELAY_MS = 500;
let pendingSave: ReturnType<typeof setTimeout> | null = null;

function persist(delayMs = 0): void {
  if (pendingSave) clearTimeout(pendingSave);
  pendingSave = setTimeout(() => {
    pendingSave = null;
    const { activeAccountId, drafts, draftFiles, muted, toolsOff } = useUiStore.getState();
    const value: Persisted = {
      state: {
        activeAccountId,
        drafts: { ...drafts },
        draftFiles: { ...draftFiles },
        muted: [...muted],
        toolsOff: [...toolsOff],
      },
      version: 0,
    };
    keyValueStore
      .set(UI_STORE_FILE, UI_STORE_KEY, value)
      .catch(logFailure('[ui-store] Saving the UI store failed'));
  }, delayMs);
}

/** The drafts with `conversation`'s set to `text` (an empty one is dropped). */
export function withDraft(
  drafts: Readonly<Record<string, string>>,
  conversation: string,
  text: string,
): Record<string, string> {
  const next = { ...drafts };
  if (text) next[conversation] = text;
  else delete next[conversation];
  return next;
}

export const useUiStore = create<UiState>()((set) => ({
  activeAccountId: null,
  activeChatId: null,
  focusedMessage: null,
  activeDmPartnerId: null,
  sidebarOpen: true,
  selectedProviderId: null,
  selectedModelId: null,
  activeSkillId: null,
  pinnedMessageIds: new Set(),
  drafts: {},
  draftFiles: {},
  muted: new Set(),
  toolsOff: new Set(),
  setActiveAccount: (id) => {
    set({ activeAccountId: id });
    persist();
  },
  setActiveChat: (id) => set({ activeChatId: id }),
  focusMessage: (target) => set({ focusedMessage: target }),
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
  setDraft: (conversation, text) => {
    set((s) => ({ drafts: withDraft(s.drafts, conversation, text) }));
    persist(DRAFT_SAVE_DELAY_MS);
  },
  giveBackDraft: (conversation, text) => {
    set((s) => {
      const now = s.drafts[conversation];
      return { drafts: withDraft(s.drafts, conversation, now ? `${text}\n${now}` : text) };
    });
    persist();
  },
  setDraftFiles: (conversation, files) => {
    set((s) => {
      const next = { ...s.draftFiles };
      if (files.length) next[conversation] = files;
      else delete next[conversation];
      return { draftFiles: next };
    });
    persist();
  },
  clearDrafts: () => {
    set({ drafts: {}, draftFiles: {} });
    persist();
  },
  toggleMute: (conversation) => {
    set((s) => {
      const next = new Set(s.muted);
      if (!next.delete(conversation)) next.add(conversation);
      return { muted: next };
    });
    persist();
  },
  setChatTools: (chatId, on) => {
    set((s) => {
      const next = new Set(s.toolsOff);
      if (on) next.delete(chatId);
      else next.add(chatId);
      return { toolsOff: next };
    });
    persist();
  },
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
    // Drafts typed meanwhile win over the stored ones; only texts are taken.
    const drafts = saved?.state?.drafts;
    if (drafts && typeof drafts === 'object') {
      const stored = Object.fromEntries(
        Object.entries(drafts).filter(
          (e): e is [string, string] => typeof e[1] === 'string' && !!e[1],
        ),
      );
      useUiStore.setState((s) => ({ drafts: { ...stored, ...s.drafts } }));
    }
    const files = saved?.state?.draftFiles;
    if (files && typeof files === 'object') {
      const stored = Object.fromEntries(
        Object.entries(files).flatMap(([conversation, list]) => {
          const kept = Array.isArray(list) ? list.filter(isDraftFile) : [];
          return kept.length ? [[conversation, kept]] : [];
        }),
      );
      useUiStore.setState((s) => ({ draftFiles: { ...stored, ...s.draftFiles } }));
    }
    const muted = saved?.state?.muted;
    if (Array.isArray(muted)) {
      const stored = muted.filter((c): c is string => typeof c === 'string');
      useUiStore.setState((s) => ({ muted: new Set([...stored, ...s.muted]) }));
    }
    const toolsOff = saved?.state?.toolsOff;
    if (Array.isArray(toolsOff)) {
      const stored = toolsOff.filter((c): c is string => typeof c === 'string');
      useUiStore.setState((s) => ({ toolsOff: new Set([...stored, ...s.toolsOff]) }));
    }
  } catch {
    // not remembered
  }
}

function isDraftFile(f: unknown): f is DraftFile {
  if (!f || typeof f !== 'object') return false;
  const d = f as Record<string, unknown>;
  return (
    typeof d.name === 'string' &&
    typeof d.type === 'string' &&
    typeof d.size === 'number' &&
    typeof d.storagePath === 'string' &&
    (d.status === 'ready' || d.status === 'sanitised')
  );
}
