// The side bar's dot on "team-chat": raised when someone else writes in a
// team chat of the account that the user does not have open, cleared when
// the user opens the messaging area.

import { create } from 'zustand';

interface TeamChatUnread {
  unread: boolean;
  raise(): void;
  clear(): void;
}

export const useTeamChatUnread = create<TeamChatUnread>()((set) => ({
  unread: false,
  raise: () => set({ unread: true }),
  clear: () => set({ unread: false }),
}));

export interface NewMessage {
  chatId: string;
  senderId: string | null;
}

/** Whether a new message counts as unread chat for the side bar. */
export function signalsUnread(
  m: NewMessage,
  ctx: {
    userId: string;
    teamChatIds: ReadonlySet<string>;
    view: string;
    openChatId: string | null;
    /** Muted conversations raise no dot. */
    muted?: ReadonlySet<string>;
  },
): boolean {
  if (!ctx.teamChatIds.has(m.chatId) || m.senderId === ctx.userId) return false;
  if (ctx.muted?.has(`chat:${m.chatId}`)) return false;
  return !(ctx.view === 'team-chat' && ctx.openChatId === m.chatId);
}
