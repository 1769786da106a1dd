// The chat view's send operation with its visible state: whether a send is
// running, the answer streamed so far (published at most once per frame),
// the last rate-limit figures, the stream's warning, and Stop.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { flushSync } from 'react-dom';

import { backend } from '../backend/client';
import { outbox, sendMessageStream } from '../bridge/commands';
import { e2ee } from '../crypto';
import { useSessionAccess } from '../session/access';
import type { SkillRow } from '../skills/queries';
import { useUiStore } from '../state/uiStore';
import { downloadText } from './attachments';
import { createLiveText, createStreamDisplay } from './display';
import { createAnswerPreparer } from './MessageList';
import { chatKeys, fetchProject } from './queries';
import { chooseSystemPrompt, projectFileContext, type ProjectFile, type Turn } from './request';
import { sendMessage, type SendDeps } from './send';
import { useTravelling } from './travelling';
import { logFailure } from '../lib/errors';

async function providerEnabled(accountId: string, provider: string): Promise<boolean> {
  const { data, error } = await backend()
    .from('account_providers')
    .select('enabled, providers!inner(slug)')
    .eq('account_id', accountId)
    .eq('enabled', true)
    .eq('providers.slug', provider)
    .limit(1);
  if (error) throw new Error(error.message);
  return (data ?? []).length > 0;
}

async function projectFiles(projectId: string): Promise<ProjectFile[]> {
  const { data, error } = await backend()
    .from('desktop_project_files')
    .select('filename, mime_type, storage_path, size_bytes')
    .eq('project_id', projectId)
    .order('created_at', { ascending: true });
  if (error) return [];
  return (data ?? []) as ProjectFile[];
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

export function desktopSendDeps(getAccessToken: () => Promise<string | null>): SendDeps {
  return {
    providerEnabled,
    aiChannelState: () => outbox.connectionState().then((s) => s.ai),
    encryptionMode: (accountId) => e2ee.mode(accountId),
    encrypt: (text, accountId, chatId) => e2ee.encryptForChat(text, accountId, chatId),
    insertMessage: async (row) => {
      const { error } = await backend().from('desktop_messages').insert(row);
      if (error) throw new Error(error.message);
    },
    getAccessToken,
    stream: (request, onEvent, signal) => sendMessageStream(request, onEvent, signal),
    enqueue: (args) => outbox.enqueue(args),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    newId: () => crypto.randomUUID(),
  };
}

export interface SendRequest {
  chatId: string;
  text: string;
  isTeamChat: boolean;
  projectId: string | null;
  history: readonly Turn[];
  reuseUserTurn?: boolean;
  /** Called once the question is stored in the chat. */
  onQuestionStored?: () => void;
}

export function useChatSender(skill: SkillRow | null) {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const [isSending, setSending] = useState(false);
  // The streamed text goes to the bubble through `live`; the view only
  // learns whether there is any (and re-renders only when that changes).
  const [live] = useState(createLiveText);
  const hasStreamingText = useSyncExternalStore(live.subscribe, () => live.get() !== '');
  const [streamingId, setStreamingId] = useState<string | null>(null);
  const [rateLimitInfo, setRateLimit] = useState<{ remaining: number; total: number } | null>(null);
  const [warningText, setWarning] = useState<string | null>(null);
  const controller = useRef<AbortController | null>(null);
  // Many deltas may arrive per frame; the bubble is drawn once per frame,
  // in that frame: a scheduled render would wait behind the stream's own
  // deliveries and the bubble would lag far behind.
  // What a frame will show is parsed between frames, ahead of it.
  const [display] = useState(() =>
    createStreamDisplay((text) => flushSync(() => live.set(text)), {}, createAnswerPreparer()),
  );
  useEffect(() => () => display.reset(), [display]);

  const send = useCallback(
    async (r: SendRequest) => {
      const abort = new AbortController();
      controller.current = abort;
      setSending(true);
      live.set('');
      setWarning(null);
      const ui = useUiStore.getState();
      try {
        return await sendMessage(
          desktopSendDeps(access.getAccessToken),
          {
            chatId: r.chatId,
            accountId: access.accountId,
            userId: access.user.id,
            text: r.text,
            isTeamChat: r.isTeamChat,
            skill,
            selectedProviderId: ui.selectedProviderId,
            selectedModelId: ui.selectedModelId,
            projectPrompt: () => projectPrompt(r.projectId),
            history: r.history,
            reuseUserTurn: r.reuseUserTurn,
            signal: abort.signal,
          },
          {
            onText: display.set,
            onAnswerId: setStreamingId,
            onWarning: setWarning,
            onRateLimit: setRateLimit,
            onQueued: (m) => useTravelling.getState().add({ ...m, chatId: r.chatId }),
            onQuestionStored: r.onQuestionStored,
          },
        );
      } finally {
        // The stored answer replaces the bubble once it shows everything.
        await display.settled();
        display.reset();
        await queries.invalidateQueries({ queryKey: chatKeys.messages(r.chatId) });
        void queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) });
        controller.current = null;
        setSending(false);
        live.set('');
        setStreamingId(null);
      }
    },
    [access, queries, skill, display, live],
  );

  const stop = useCallback(() => controller.current?.abort(), []);

  return {
    send,
    stop,
    isSending,
    /** The answer being streamed, as far as it is shown. */
    live,
    /** Whether the streamed answer shows any text yet. */
    hasStreamingText,
    /** The id the streaming answer will be stored under. */
    streamingId,
    rateLimitInfo,
    warningText,
    setWarning,
  };
}
