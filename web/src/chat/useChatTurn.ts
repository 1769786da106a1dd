// The chat pane's view of its chat's AI turn (state/turns.ts) and how it
// starts one: the desktop's send dependencies (the durable writer takes
// both turns), the session's identity and the choices made in the header.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useSyncExternalStore } from 'react';

import { outbox, sendMessageStream } from '../bridge/commands';
import { e2ee } from '../crypto';
import { logFailure } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import type { SkillRow } from '../data/skills';
import { NO_TURNS, useTurns, type TurnText } from '../state/turns';
import { useUiStore } from '../state/uiStore';
import { downloadText } from '../services/attachments';
import { callTool, type Tool } from '../services/hub';
import { createLiveText } from './display';
import { chatKeys, fetchProject, providerEnabled } from '../data/chats';
import { fetchCheckpointState, toolKeys } from '../data/tools';
import { fetchProjectFileRefs, type ProjectFileRef } from '../data/projects';
import { chooseSystemPrompt, projectFileContext } from './request';
import type { SendDeps } from './send';
import { runTurn, type TurnRequest } from './turns';

/** The project's reference files; without them the chat is answered from its prompt alone. */
async function projectFiles(projectId: string): Promise<ProjectFileRef[]> {
  return fetchProjectFileRefs(projectId).catch((e: unknown) => {
    logFailure("[chat] Reading the project's files failed")(e);
    return [];
  });
}

/** The system prompt a chat of this project gets when no skill gives one. */
export async function projectPrompt(projectId: string | null): Promise<string | null> {
  if (!projectId) return null;
  // Without the project the chat is answered without its prompt: say so in the log.
  const project = await fetchProject(projectId).catch((e: unknown) => {
    logFailure("[chat] Reading the chat's project failed")(e);
    return null;
  });
  return chooseSystemPrompt(null, project, async () =>
    projectFileContext(await projectFiles(projectId), downloadText),
  );
}

export function desktopSendDeps(
  accountId: string,
  getAccessToken: () => Promise<string | null>,
  onCheckpoint?: () => void,
): SendDeps {
  return {
    providerEnabled,
    aiChannelState: () => outbox.connectionState().then((s) => s.ai),
    encryptionMode: (account) => e2ee.mode(account),
    encrypt: (text, account, chatId, sender, vouched) =>
      e2ee.encryptForChat(text, account, chatId, sender, vouched),
    storeTurn: async (row) => {
      await outbox.writeTurn({ account_id: accountId, chat_id: String(row.chat_id), message: row });
    },
    getAccessToken,
    stream: (request, onEvent, signal) => sendMessageStream(request, onEvent, signal),
    enqueue: (args) => outbox.enqueue(args),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    newId: () => crypto.randomUUID(),
    callTool: async (name, args, meta) => {
      const result = await callTool(accountId, name, args, undefined, {
        initiator: 'assistant',
        ...meta,
      });
      if (result.checkpointId) onCheckpoint?.();
      return result;
    },
    checkpointState: fetchCheckpointState,
  };
}

const NO_TEXT: TurnText = createLiveText();

export interface ChatOfTurn {
  id: string;
  is_team_chat: boolean;
  project_id: string | null;
}

/**
 * The chat's turn. `tools` reads the hub's tools the assistant may call
 * now (when the question is ready).
 */
export function useChatTurn(
  chat: ChatOfTurn,
  skill: SkillRow | null,
  tools: () => readonly Tool[] = () => [],
) {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const turns = useTurns((s) => s.chats[chat.id] ?? NO_TURNS);
  const live = turns.active?.live ?? NO_TEXT;
  // The view learns only whether the answer shows any text yet (and
  // re-renders only when that changes); the bubble reads `live` itself.
  const hasStreamingText = useSyncExternalStore(live.subscribe, () => live.get() !== '');

  const send = useCallback(
    (r: Omit<TurnRequest, 'chatId' | 'accountId'>) =>
      runTurn(
        {
          deps: desktopSendDeps(access.accountId, access.getAccessToken, () => {
            // A held call is a new checkpoint: the tools view and the summary count it.
            void queries.invalidateQueries({ queryKey: toolKeys.checkpoints(access.accountId) });
            void queries.invalidateQueries({ queryKey: toolKeys.summary(access.accountId) });
          }),
          args: () => {
            const ui = useUiStore.getState();
            return {
              accountId: access.accountId,
              userId: access.user.id,
              isTeamChat: chat.is_team_chat,
              skill,
              selectedProviderId: ui.selectedProviderId,
              selectedModelId: ui.selectedModelId,
              projectPrompt: () => projectPrompt(chat.project_id),
              tools: tools(),
            };
          },
          refresh: (chatId, accountId) => {
            void queries.invalidateQueries({ queryKey: chatKeys.messages(chatId) });
            void queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
          },
        },
        { ...r, chatId: chat.id, accountId: access.accountId },
      ),
    [access, queries, chat.id, chat.is_team_chat, chat.project_id, skill, tools],
  );
  const stop = useCallback(() => useTurns.getState().stop(chat.id), [chat.id]);

  return {
    turns,
    send,
    stop,
    /** A turn is being prepared or streamed: the chat takes no other question. */
    busy: turns.active !== null,
    /** The answer being streamed, as far as it is shown. */
    live,
    hasStreamingText,
    /** The id the streaming answer will be stored under. */
    streamingId: turns.active?.answerId ?? null,
  };
}
