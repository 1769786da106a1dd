// Writes of chats that more than the chat view make (the tray's "New Chat").

import { backend } from '../backend/client';

export interface CreatedChat {
  id: string;
  title: string;
  created_at: string;
}

export interface NewChat {
  accountId: string;
  ownerId: string;
  title?: string;
  isTeamChat?: boolean;
  projectId?: string | null;
}

/** Inserts a chat for the account; the caller invalidates "desktop-chats". */
export async function createChat(chat: NewChat): Promise<CreatedChat> {
  const { data, error } = await backend()
    .from('desktop_chats')
    .insert({
      account_id: chat.accountId,
      owner_id: chat.ownerId,
      title: chat.title ?? 'New Chat',
      is_team_chat: chat.isTeamChat ?? false,
      project_id: chat.projectId ?? null,
    })
    .select('id, title, created_at')
    .single();
  if (error) throw new Error(error.message);
  return data as CreatedChat;
}
