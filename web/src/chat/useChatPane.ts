// The open chat's container: it reads the chat's messages, the turn in
// progress, the travelling questions, the providers and the choices made,
// and gives ChatPaneView what it draws and what its controls do.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { files, log } from '../bridge/desktop';
import {
  chatKeys,
  fetchMessages,
  isSummary,
  nameUntitledChat,
  plainText,
  useRenameChat,
  tenantProvidersQuery,
  useAnswerTools,
  useMessages,
  useChooseVersion,
  useMessageTexts,
  usePlatformDefaults,
  useVersions,
  useTenantProviders,
  type ChatRow,
} from '../data/chats';
import { useSkills, type SkillRow } from '../data/skills';
import {
  handOver,
  reconcileConversation,
  useLocalConversation,
  useReadFailed,
  type LocalMessageIn,
} from '../data/localCopy';
import { INTEGRITY_FAILED, NOT_AVAILABLE } from '../crypto';
import { prepareRichAnswers } from '../ui/Markdown';
import { assistantTools, useAssistantToolsSetting, useTools } from '../data/tools';
import { messageClipboard } from '../lib/clipboard';
import { errorText, logFailure } from '../lib/errors';
import type { useToolCalls } from '../mcp/useToolCalls';
import { navigate } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { decideAboutResult, useTurns } from '../state/turns';
import { useUiStore } from '../state/uiStore';
import { parseToolCommand } from '../services/hub';
import { forkChat } from '../data/chatActions';
import { contextWarns, estimateTokens } from '../data/catalogue';
import type { ChatListState, ChatPaneViewProps } from './ChatPaneView';
import type { MessageActions } from './MessageList';
import { contextOf, SUMMARY_QUESTION, summarisePrompt, type Turn } from './request';
import { chatRows, lastTurnId } from './rows';
import { useSenderChecks } from '../data/senderChecks';
import { useToday } from '../lib/useNow';
import { resolveProvider } from './send';
import { useTravelling } from '../state/travelling';
import { unsettled, type TurnRequest } from './turns';
import { draftFileBody, useAttachments } from './useAttachments';
import { attachmentBudget, splitQuestion, withAttachments } from './attachments';
import { prepareFile } from '../services/fileText';
import { removeUploads } from '../services/attachments';
import { useChatTurn } from './useChatTurn';
import { turnVersions } from './versions';
import { DEFAULT_TITLE, enoughForTitle, nameFromFirstExchange } from './titles';
import { chatMarkdown, exportFileName } from './exportChat';
import { outbox, sendMessageStream } from '../bridge/commands';

export function useChatPane(
  chat: ChatRow,
  tools: ReturnType<typeof useToolCalls>,
): ChatPaneViewProps {
  const access = useSessionAccess();
  const toolList = useTools(access.accountId);
  const queries = useQueryClient();
  const messages = useMessages(chat.id);
  const { texts, shown, failed } = useMessageTexts(messages.data, chat.id);
  const storedTools = useAnswerTools(messages.data, chat.id);
  // Team chats: questions are signed by who asked, answers by the device that wrote them.
  const unverified = useSenderChecks(chat.is_team_chat ? messages.data : undefined, chat.id);
  const skills = useSkills(access.accountId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const skill: SkillRow | null = skills.data?.find((s) => s.id === activeSkillId) ?? null;
  // The hub's tools the assistant may call in this chat, read when a question goes.
  const accountAllows = useAssistantToolsSetting(access.accountId).data;
  const chatAllows = useUiStore((s) => !s.toolsOff.has(chat.id));
  const mayUseTools = access.permissions.has('desktop.mcp.view');
  const offered = useMemo(
    () => assistantTools({ offered: toolList, mayUseTools, accountAllows, chatAllows }),
    [toolList, mayUseTools, accountAllows, chatAllows],
  );
  const offeredRef = useRef(offered);
  useEffect(() => {
    offeredRef.current = offered;
  });
  const readTools = useCallback(() => offeredRef.current, []);
  const turn = useChatTurn(chat, skill, readTools);
  const skillRef = useRef(skill);
  useEffect(() => {
    skillRef.current = skill;
  });
  const defaults = usePlatformDefaults();
  // What is typed and attached belongs to this chat's draft.
  const draftKey = `ai:${chat.id}`;
  const attachments = useAttachments(draftKey, access.accountId, access.getAccessToken);
  const travellingAll = useTravelling((s) => s.messages);
  const providerId = useUiStore((s) => s.selectedProviderId);
  const modelId = useUiStore((s) => s.selectedModelId);
  const pinned = useUiStore((s) => s.pinnedMessageIds);
  const providers = useTenantProviders(access.accountId, access.getAccessToken);
  const rename = useRenameChat(access.accountId);
  const text = useUiStore((s) => s.drafts[draftKey] ?? '');
  const setText = useCallback(
    (value: string) => useUiStore.getState().setDraft(draftKey, value),
    [draftKey],
  );
  // Failures of this pane's own actions (the turn's are in the turn store).
  const [error, setError] = useState<string | null>(null);
  // The attached files are being read for a send.
  const [preparing, setPreparing] = useState(false);
  // From the click on Send, Regenerate or Edit until the answer is handed over.
  const busy = turn.busy;

  // With nothing chosen yet, the account's first provider is taken.
  const providerList = providers.data;
  useEffect(() => {
    if (!providerId && providerList?.length)
      useUiStore.getState().setSelectedProvider(providerList[0]!.id);
  }, [providerId, providerList]);

  // What is read goes into the local copy (a team chat's turns as the team
  // chat's, whichever view read them); what the backend no longer has leaves it.
  const copyKind = chat.is_team_chat ? 'team' : 'ai';
  const rowsRead = messages.data;
  useEffect(() => {
    if (!rowsRead) return;
    const out: LocalMessageIn[] = [];
    for (const m of rowsRead) {
      const text = texts.get(m.id);
      if (text === undefined || text === NOT_AVAILABLE || text === INTEGRITY_FAILED) continue;
      out.push({
        kind: copyKind,
        conversationId: chat.id,
        id: m.id,
        senderId: m.sender_id,
        role: m.role,
        text,
        createdAt: m.created_at,
        extra: {
          ...(m.provider ? { provider: m.provider } : {}),
          ...(m.model ? { model: m.model } : {}),
          ...(m.role === 'assistant' && isSummary(m.content) ? { summary: true } : {}),
        },
      });
    }
    handOver(access.accountId, out, {
      kind: copyKind,
      id: chat.id,
      title: chat.title || DEFAULT_TITLE,
    });
  }, [access.accountId, copyKind, chat.id, chat.title, rowsRead, texts]);
  const readAt = messages.dataUpdatedAt;
  useEffect(() => {
    if (!rowsRead || !readAt) return;
    // Rows stored while the read was under way may be missing from it: a margin keeps them.
    reconcileConversation(
      access.accountId,
      copyKind,
      chat.id,
      rowsRead.map((m) => m.id),
      readAt - 10_000,
    );
  }, [access.accountId, copyKind, chat.id, rowsRead, readAt]);
  // Until the backend's turns are read (or when they cannot be), the copy's.
  const copied = useLocalConversation(access.accountId, copyKind, chat.id).data;
  const fromCopy = !!copied?.length && (!messages.data || (!shown && !failed));
  const unreachable = useReadFailed(
    chat.id,
    !!messages.error || messages.failureCount > 0,
    !!messages.data,
  );
  const offline = fromCopy && unreachable;

  // Stored rows as display turns; none when reading them failed.
  const stored: (Turn & { id: string })[] = useMemo(
    () =>
      fromCopy && copied
        ? copied.map((m) => ({
            id: m.id,
            role: m.role ?? 'user',
            text: m.text,
            createdAt: m.createdAt,
            provider: typeof m.extra.provider === 'string' ? m.extra.provider : null,
            model: typeof m.extra.model === 'string' ? m.extra.model : null,
            ...(m.extra.summary === true ? { summary: true } : {}),
          }))
        : failed || !messages.data
          ? []
          : messages.data.flatMap((m) => {
              // A row that came with a refetch shows once it is read.
              const text = texts.get(m.id);
              return text === undefined
                ? []
                : [
                    {
                      id: m.id,
                      role: m.role,
                      text,
                      createdAt: m.created_at,
                      provider: m.provider,
                      model: m.model,
                      ...(m.role === 'assistant' && isSummary(m.content) ? { summary: true } : {}),
                      ...(storedTools.get(m.id)?.length ? { tools: storedTools.get(m.id) } : {}),
                    },
                  ];
            }),
    [fromCopy, copied, failed, messages.data, texts, storedTools],
  );

  // Questions that travel through the outbox, and turns the durable writer
  // has, until their stored row arrives.
  const storedIds = useMemo(() => new Set(stored.map((t) => t.id)), [stored]);
  // A handed turn the backend holds among the versions not shown (another
  // branch was chosen meanwhile) is stored too: it no longer shows here.
  const versionRows = useVersions(chat.id);
  const heldIds = useMemo(
    () => new Set([...storedIds, ...(versionRows.data ?? []).map((r) => r.id)]),
    [storedIds, versionRows.data],
  );
  useEffect(() => {
    useTravelling.getState().settle(chat.id, storedIds);
    useTurns.getState().settle(chat.id, heldIds);
  }, [chat.id, storedIds, heldIds]);
  const handed = turn.turns.handed;
  // A new version of a turn (an edited question, another answer) takes the
  // old one's place with what followed it, from the start of the turn
  // until the chat's stored rows show it; if it fails they are back.
  const replacing = turn.turns.active?.replaces ?? null;
  const turns: (Turn & { id: string })[] = useMemo(() => {
    const waiting = unsettled(handed, heldIds);
    const replaced = new Set([replacing, ...waiting.map((t) => t.replaces)]);
    const cut = stored.findIndex((t) => replaced.has(t.id));
    const kept = cut < 0 ? stored : stored.slice(0, cut);
    return waiting.length ? [...kept, ...waiting] : kept;
  }, [stored, handed, heldIds, replacing]);
  const versions = useMemo(
    () => turnVersions(messages.data ?? [], versionRows.data ?? []),
    [messages.data, versionRows.data],
  );
  const chooseVersion = useChooseVersion(chat.id).mutate;

  // A question that did not go comes back into this chat's draft, before
  // anything typed since (also one that failed while the chat was closed).
  useEffect(() => {
    const giveBack = () => {
      const back = useTurns.getState().takeRestore(chat.id);
      if (back) useUiStore.getState().giveBackDraft(draftKey, back);
    };
    giveBack();
    return useTurns.subscribe((s) => {
      if (s.chats[chat.id]?.restore) giveBack();
    });
  }, [chat.id, draftKey]);
  const travelling = useMemo(
    () => travellingAll.filter((m) => m.chatId === chat.id && !storedIds.has(m.id)),
    [travellingAll, chat.id, storedIds],
  );

  // The answer being streamed is the list's last row, under the id it will
  // be stored with, once it shows any text.
  const streamingTools = turn.turns.active?.tools;
  const streamingId =
    (turn.hasStreamingText || !!streamingTools?.length) && turn.streamingId
      ? turn.streamingId
      : null;
  const toolCalls = useMemo(
    () =>
      tools.calls
        .filter((c) => c.chatId === chat.id)
        .map((call) => ({ call, afterId: call.afterId })),
    [tools.calls, chat.id],
  );
  const today = useToday();
  const rows = useMemo(
    () =>
      chatRows({
        turns,
        travelling,
        streamingId,
        streamingTools,
        toolCalls,
        today,
        versions,
        thinking: busy && !streamingId,
        unverified,
      }),
    [turns, travelling, streamingId, streamingTools, toolCalls, today, versions, busy, unverified],
  );

  // What the model is sent of the chat: from its last summary on.
  const context = useMemo(() => contextOf(turns), [turns]);
  const tokens = useMemo(
    () =>
      context.turns.reduce(
        (n, t) => n + estimateTokens(t.text),
        context.summary ? estimateTokens(context.summary) : 0,
      ),
    [context],
  );
  const warns = contextWarns(tokens, modelId);

  // The actions below stay the same object across renders, so they reach
  // the turn through a ref.
  const turnRef = useRef(turn);
  useEffect(() => {
    turnRef.current = turn;
  });
  // With nothing chosen yet the account's first provider is taken (the
  // header's rule), also when a send comes before the header has loaded them.
  const ensureProvider = useCallback(async () => {
    if (useUiStore.getState().selectedProviderId) return;
    const list = await queries
      .ensureQueryData(tenantProvidersQuery(access.accountId, access.getAccessToken))
      .catch((e: unknown) => {
        logFailure('[chat] Reading the providers failed')(e);
        return [];
      });
    const ui = useUiStore.getState();
    if (!ui.selectedProviderId && list.length) ui.setSelectedProvider(list[0]!.id);
  }, [queries, access.accountId, access.getAccessToken]);

  // Starts a turn. A question that failed (or was stopped) before the
  // writer had it goes back into an empty field, so it is not lost; one
  // already handed over does not (sending it again would ask it twice).
  const run = useCallback(
    (
      question: TurnRequest['question'],
      {
        onEnd,
        ...opts
      }: {
        reuseUserTurn?: boolean;
        restore?: string;
        replaces?: string;
        summary?: boolean;
        /** Called once the turn is over, whatever became of it. */
        onEnd?: () => void;
      } = {},
    ) => {
      setError(null);
      prepareRichAnswers();
      void turnRef.current
        .send({
          ...opts,
          question: async (signal) => {
            await ensureProvider();
            return question(signal);
          },
        })
        .finally(onEnd);
    },
    [ensureProvider],
  );

  const turnsRef = useRef(turns);
  useEffect(() => {
    turnsRef.current = turns;
  });
  // A new chat is named from its first exchange once it is over (private
  // chats only: a team chat's title is not encrypted, its messages may be).
  const nameNewChat = useCallback(
    async (question: string) => {
      const stored = await fetchMessages(chat.id);
      const answer = stored.find((m) => m.role === 'assistant');
      await nameFromFirstExchange(
        {
          online: () =>
            outbox.connectionState().then((s) => s.ai === 'online' || s.ai === 'degraded'),
          ask: async (prompt) => {
            const ui = useUiStore.getState();
            const provider = resolveProvider(skillRef.current, ui.selectedProviderId);
            const token = await access.getAccessToken();
            if (!token) throw new Error('Not authenticated');
            let reply = '';
            const stop = new AbortController();
            await sendMessageStream(
              {
                apiKey: token,
                messages: [{ role: 'user', content: prompt }],
                model: skillRef.current?.model || ui.selectedModelId || provider.defaultModel,
                maxTokens: 40,
                anthropicToken: null,
                provider: provider.id,
                accountId: access.accountId,
              },
              (e) => {
                if (e.type !== 'delta' || stop.signal.aborted) return;
                reply += e.text;
                // A model that goes on past a title (its limit unheeded) is stopped.
                if (enoughForTitle(reply)) stop.abort();
              },
              stop.signal,
            );
            return reply;
          },
          name: (title) => nameUntitledChat(chat.id, title, DEFAULT_TITLE),
        },
        question,
        answer ? plainText(answer.content) : null,
      );
      await queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) });
    },
    [chat.id, access, queries],
  );

  const send = () => {
    const question = text.trim();
    if (!question || busy) return;
    const firstExchange =
      turnsRef.current.length === 0 &&
      !chat.is_team_chat &&
      (chat.title ?? DEFAULT_TITLE) === DEFAULT_TITLE;
    const named = () => {
      if (firstExchange)
        nameNewChat(question).catch(logFailure('[chat] Naming the new chat failed'));
    };
    // "/tool <name> [arguments]" runs a tool; the attachments stay.
    const command = parseToolCommand(question);
    if (command) {
      setText('');
      tools.run(command.name, command.args, { chatId: chat.id, afterId: lastTurnId(rows) });
      return;
    }
    if (attachments.scanning || attachments.blocked || preparing) return;
    const files = attachments.passed;
    const history = turnsRef.current;
    if (!files.length) {
      setText('');
      run(async () => ({ text: question, history }), { restore: question, onEnd: named });
      return;
    }
    // The files are read before anything is cleared: one that cannot be
    // read leaves the question and its files as they were, with the reason.
    setPreparing(true);
    setError(null);
    Promise.all(files.map(async (f) => prepareFile(await draftFileBody(f), f.name, f.type)))
      .then((prepared) => {
        const built = withAttachments(
          question,
          prepared,
          attachmentBudget(useUiStore.getState().selectedModelId),
        );
        setText('');
        attachments.clear();
        const uploads = files.map((f) => f.storagePath);
        run(async () => ({ text: built.text, history, images: built.images }), {
          restore: question,
          // Once the turn is over the question holds what the model needs of them.
          onEnd: () => {
            void removeUploads(uploads).catch(logFailure('[chat] Removing uploads failed'));
            named();
          },
        });
      })
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => setPreparing(false));
  };

  // An edit or another answer says at once when no provider can take it.
  const sendable = useCallback(async () => {
    await ensureProvider();
    try {
      resolveProvider(skillRef.current, useUiStore.getState().selectedProviderId);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  }, [ensureProvider]);

  const actions: MessageActions = useMemo(
    () => ({
      onCopy: (value) =>
        messageClipboard.copy(value, defaults.data?.clipboard_pii_retention_seconds ?? 300),
      onTogglePin: (id) => useUiStore.getState().togglePin(id),
      onFork: (id) => {
        forkChat(chat.id, id, access.accountId, access.user.id)
          .then(async (forkId) => {
            if (!forkId) return;
            await queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) });
            navigate('ai-chat', { chatId: forkId });
          })
          .catch((e: unknown) => setError(errorText(e)));
      },
      // An edited question and another answer are new versions: the old
      // turns stay (the backend keeps them aside once the new one is
      // stored), so a failure or a Stop loses nothing.
      onEdit: (id, value) => {
        const index = turnsRef.current.findIndex((t) => t.id === id);
        const history = index < 0 ? [] : turnsRef.current.slice(0, index);
        run(async () => ((await sendable()) ? { text: value, history } : null), {
          replaces: id,
          restore: value,
        });
      },
      onRegenerate: () => {
        const all = turnsRef.current;
        const answer = all.at(-1);
        const question = all.at(-2);
        if (answer?.role !== 'assistant' || question?.role !== 'user') return;
        run(
          async () =>
            (await sendable()) ? { text: question.text, history: all.slice(0, -2) } : null,
          { reuseUserTurn: true, replaces: answer.id },
        );
      },
      onRetry: (id) => {
        const all = turnsRef.current;
        const index = all.findIndex((t) => t.id === id);
        const question = all[index];
        if (question?.role !== 'user' || index !== all.length - 1) return;
        run(
          async () =>
            (await sendable()) ? { text: question.text, history: all.slice(0, index) } : null,
          { reuseUserTurn: true },
        );
      },
      onChooseVersion: (id) => chooseVersion(id, { onError: (e) => setError(errorText(e)) }),
      onTravellingCancelled: (id) => useTravelling.getState().remove(id),
      onDecideToolResult: (callId, send) => void decideAboutResult(callId, send),
    }),
    [
      chat.id,
      access.accountId,
      access.user.id,
      defaults.data,
      queries,
      run,
      sendable,
      chooseVersion,
    ],
  );

  const focused = useUiStore((s) =>
    s.focusedMessage?.chatId === chat.id ? s.focusedMessage : null,
  );
  const focus = useMemo(
    () =>
      focused
        ? {
            id: focused.messageId,
            terms: focused.terms,
            done: () => useUiStore.getState().focusMessage(null),
          }
        : null,
    [focused],
  );

  // ↑ in the empty field opens the editor on the last question.
  const [editRequest, setEditRequest] = useState<{ id: string } | null>(null);
  const lastQuestion = [...rows].reverse().find((r) => r.kind === 'question');
  const lastAnswer = [...turns].reverse().find((t) => t.role === 'assistant');

  // Versions are not switched (nor turns edited) while a turn handed to the
  // writer is not stored yet: it would be stored into whichever branch is
  // shown when it lands.
  const settling = useMemo(() => unsettled(handed, heldIds).length > 0, [handed, heldIds]);
  const ready: ChatListState = {
    state: 'ready',
    rows,
    live: turn.live,
    pinned,
    busy: busy || settling,
    actions,
    focus,
    editRequest,
  };
  const list: ChatListState = fromCopy
    ? ready
    : messages.isLoading || (!shown && !failed && messages.data)
      ? { state: 'loading' }
      : messages.error
        ? { state: 'failed', message: errorText(messages.error) }
        : ready;

  return {
    header: {
      title: chat.title,
      isTeamChat: chat.is_team_chat,
      offline,
      providers: providers.isSuccess ? providers.data : null,
      providerId,
      modelId,
      onProvider: (id) => {
        const ui = useUiStore.getState();
        ui.setSelectedProvider(id);
        ui.setSelectedModel(null);
      },
      onModel: (id) => useUiStore.getState().setSelectedModel(id),
      onRename: (title) =>
        rename.mutate(
          { chatId: chat.id, title },
          { onError: (e) => log('warn', `[chat] Rename failed: ${errorText(e)}`) },
        ),
      tokens,
      rateLimit: turn.turns.rateLimit,
      warns,
      pins: turns
        .filter((t) => pinned.has(t.id))
        .map((t) => ({
          id: t.id,
          text: (t.role === 'user' ? splitQuestion(t.text).question : t.text).slice(0, 200),
        })),
      onOpenPin: (id) => useUiStore.getState().focusMessage({ chatId: chat.id, messageId: id }),
      onExport: turns.length
        ? () => {
            const title = chat.title || DEFAULT_TITLE;
            files
              .saveText(exportFileName(title), chatMarkdown(title, turns, new Date()))
              .then((r) => r.saved && log('info', '[chat] Chat exported'))
              .catch((e: unknown) => setError(errorText(e)));
          }
        : undefined,
      ...(toolList.length && mayUseTools
        ? {
            toolUse: {
              on: chatAllows,
              allowed: accountAllows === true,
              onToggle: (on: boolean) => useUiStore.getState().setChatTools(chat.id, on),
            },
          }
        : {}),
      canSummarise: !busy && summarisePrompt(turns) !== null,
      onSummarise: () => {
        const prompt = summarisePrompt(turns);
        if (prompt)
          run(async () => ({ text: SUMMARY_QUESTION, prompt, history: [] }), { summary: true });
      },
    },
    banner: turn.turns.warning ?? turn.turns.error ?? error,
    onDismissBanner: () => {
      setError(null);
      useTurns.getState().dismissBanner(chat.id);
    },
    list,
    composer: {
      text,
      onText: setText,
      attachments: attachments.items,
      onAttach: attachments.add,
      onRemoveAttachment: attachments.remove,
      skill,
      onClearSkill: () => useUiStore.getState().setActiveSkill(null),
      sending: busy || preparing,
      scanning: attachments.scanning,
      blocked: attachments.blocked,
      onSend: send,
      onStop: turn.stop,
      onEditLast: lastQuestion && !busy ? () => setEditRequest({ id: lastQuestion.id }) : undefined,
      tools: toolList,
    },
    onDropFiles: attachments.add,
    onCopyLastAnswer: () => {
      if (lastAnswer) void actions.onCopy(lastAnswer.text);
    },
  };
}
