// The AI chat view: the chat list on the left and, for the open chat, its
// header (title, provider and model, token estimate, rate limit), the
// context and danger banners, the messages, and the composer.

import { useQueryClient } from '@tanstack/react-query';
import { AlertTriangle, MessageSquare, ShieldAlert, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { log } from '../bridge/desktop';
import { e2ee } from '../crypto';
import { messageClipboard } from '../lib/clipboard';
import { errorText, logFailure } from '../lib/errors';
import { formatCount } from '../lib/format';
import { navigate } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { useSkills, type SkillRow } from '../data/skills';
import { useUiStore } from '../state/uiStore';
import { Badge } from '../ui/Badge';
import { Banner } from '../ui/Banner';
import { Button } from '../ui/Button';
import { Select } from '../ui/Field';
import { t } from '../ui/i18n';
import { InlineEdit } from '../ui/InlineEdit';
import { warmMarkdown } from '../ui/Markdown';
import { EmptyState, Loading } from '../ui/States';
import { forkChat, prepareEdit, prepareRegenerate } from './actions';
import { contextWarns, estimateTokens } from '../data/catalogue';
import { ChatList, NO_CHATS } from './ChatList';
import { Composer } from './Composer';
import { MessageList, type ListMessage, type MessageActions } from './MessageList';
import {
  chatKeys,
  createChat,
  deleteChat,
  renameChat,
  useChats,
  useMessages,
  useMessageTexts,
  usePlatformDefaults,
  tenantProvidersQuery,
  useTenantProviders,
  type ChatRow,
} from '../data/chats';
import { summarisePrompt, type Turn } from './request';
import { useAttachments } from './useAttachments';
import { resolveProvider } from './send';
import { unsettled, type TurnRequest } from './turns';
import { useChatTurn } from './useChatTurn';
import { useTravelling } from './travelling';
import { chatTurns, useTurns } from '../state/turns';
import { parseToolCommand } from '../services/hub';
import { useTools } from '../data/tools';
import { ToolCallCard } from '../mcp/ToolCallCard';
import { useToolCalls } from '../mcp/useToolCalls';

/** Pinned messages, for the life of the process. */
const pinnedIds = new Set<string>();

export function ChatView() {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const accountId = access.accountId;
  const activeChatId = useUiStore((s) => s.activeChatId);
  const chats = useChats(accountId);
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const tools = useToolCalls(accountId);

  const open = useCallback(
    (chatId: string | null) => useUiStore.getState().setActiveChat(chatId),
    [],
  );
  const newChat = async () => {
    setCreating(true);
    setCreateError(null);
    try {
      const chat = await createChat({ accountId, ownerId: access.user.id });
      await queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
      open(chat.id);
    } catch (e) {
      setCreateError(errorText(e) || 'Failed to create chat');
    } finally {
      setCreating(false);
    }
  };
  const remove = async (chatId: string) => {
    await deleteChat(chatId);
    if (useUiStore.getState().activeChatId === chatId) open(null);
    await queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
  };

  // Once the view has settled, the Markdown parser is readied for the
  // first answer.
  useEffect(() => {
    const timer = setTimeout(warmMarkdown, 1500);
    return () => clearTimeout(timer);
  }, []);

  const chat = chats.data?.find((c) => c.id === activeChatId) ?? null;
  return (
    <div className="flex h-full min-h-0">
      <ChatList
        accountId={accountId}
        chats={chats.data}
        loading={chats.isLoading}
        error={chats.error ? errorText(chats.error) : null}
        activeChatId={activeChatId}
        creating={creating}
        createError={createError}
        onNewChat={() => void newChat()}
        onOpen={open}
        onDelete={remove}
      />
      {chat ? (
        <ChatPane key={chat.id} chat={chat} tools={tools} />
      ) : activeChatId && chats.isLoading ? (
        <div className="flex-1">
          <Loading centred />
        </div>
      ) : (
        <div className="flex-1">
          <EmptyState icon={MessageSquare} title={NO_CHATS} />
        </div>
      )}
    </div>
  );
}

function Header({
  chat,
  tokens,
  warns,
  rateLimit,
  canSummarise,
  onSummarise,
}: {
  chat: ChatRow;
  tokens: number;
  warns: boolean;
  rateLimit: { remaining: number; total: number } | null;
  canSummarise: boolean;
  onSummarise(): void;
}) {
  const access = useSessionAccess();
  const queries = useQueryClient();
  const providers = useTenantProviders(access.accountId, access.getAccessToken);
  const providerId = useUiStore((s) => s.selectedProviderId);
  const modelId = useUiStore((s) => s.selectedModelId);
  const list = useMemo(() => providers.data ?? [], [providers.data]);
  const models = list.find((p) => p.id === providerId)?.models ?? [];
  // With nothing chosen yet, the account's first provider is taken.
  useEffect(() => {
    if (!providerId && list.length) useUiStore.getState().setSelectedProvider(list[0]!.id);
  }, [providerId, list]);

  const saveTitle = async (title: string) => {
    try {
      await renameChat(chat.id, title);
      await queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) });
    } catch (e) {
      log('warn', `[chat] Rename failed: ${errorText(e)}`);
    }
  };

  return (
    <header className="flex min-h-[48px] items-center gap-3 border-b border-bc-border px-4">
      <InlineEdit
        value={chat.title ?? ''}
        placeholder={t('chat.newChat')}
        label={t('chat.title')}
        hint={t('chat.renameHint')}
        onSave={(title) => void saveTitle(title)}
      />
      {chat.is_team_chat && <Badge tone="accent">{t('chat.team')}</Badge>}
      {providers.isSuccess && list.length === 0 ? (
        <span className="text-sm text-bc-text-muted">{t('chat.noProviders')}</span>
      ) : (
        <div className="flex items-center gap-2">
          <Select
            fieldSize="sm"
            aria-label={t('chat.provider')}
            value={providerId ?? ''}
            onChange={(e) => {
              const ui = useUiStore.getState();
              ui.setSelectedProvider(e.target.value || null);
              ui.setSelectedModel(null);
            }}
          >
            <option value="">{t('chat.provider')}</option>
            {list.map((p) => (
              <option key={p.id} value={p.id}>
                {p.displayName}
              </option>
            ))}
          </Select>
          {providerId && (
            <Select
              fieldSize="sm"
              aria-label={t('chat.model')}
              value={modelId ?? ''}
              onChange={(e) => useUiStore.getState().setSelectedModel(e.target.value || null)}
            >
              <option value="">{t('chat.model')}</option>
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.displayName}
                </option>
              ))}
            </Select>
          )}
        </div>
      )}
      <div className="ml-auto flex items-center gap-2 text-sm text-bc-text-muted">
        <span title={t('chat.tokensHint')}>~{formatCount(tokens)} tokens</span>
        {rateLimit && rateLimit.remaining !== 0 && (
          <span>
            · {rateLimit.remaining}/{rateLimit.total} remaining
          </span>
        )}
        {warns && canSummarise && (
          <Button size="sm" variant="outline" title={t('chat.summariseHint')} onClick={onSummarise}>
            <Sparkles size={13} aria-hidden /> {t('chat.summarise')}
          </Button>
        )}
      </div>
    </header>
  );
}

function ChatPane({ chat, tools }: { chat: ChatRow; tools: ReturnType<typeof useToolCalls> }) {
  const access = useSessionAccess();
  const toolList = useTools(access.accountId);
  const queries = useQueryClient();
  const messages = useMessages(chat.id);
  const { texts, ready, failed } = useMessageTexts(messages.data, chat.id);
  const skills = useSkills(access.accountId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const skill: SkillRow | null = skills.data?.find((s) => s.id === activeSkillId) ?? null;
  const turn = useChatTurn(chat, skill);
  const defaults = usePlatformDefaults();
  const attachments = useAttachments(access.accountId, access.getAccessToken);
  const travellingAll = useTravelling((s) => s.messages);
  const modelId = useUiStore((s) => s.selectedModelId);
  const [text, setText] = useState(() => chatTurns(chat.id).restore ?? '');
  // Failures of this pane's own actions (the turn's are in the turn store).
  const [error, setError] = useState<string | null>(null);
  const [pins, setPins] = useState<ReadonlySet<string>>(() => new Set(pinnedIds));
  const [dragDepth, setDragDepth] = useState(0);
  // From the click on Send, Regenerate or Edit until the answer is handed over.
  const busy = turn.busy;

  // Stored rows as display turns; none when reading them failed.
  const stored: (Turn & { id: string })[] = useMemo(
    () =>
      failed || !messages.data
        ? []
        : messages.data.map((m) => ({ id: m.id, role: m.role, text: texts.get(m.id) ?? '' })),
    [failed, messages.data, texts],
  );

  // Questions that travel through the outbox, and turns the durable writer
  // has, until their stored row arrives.
  const storedIds = useMemo(() => new Set(stored.map((t) => t.id)), [stored]);
  useEffect(() => {
    useTravelling.getState().settle(chat.id, storedIds);
    useTurns.getState().settle(chat.id, storedIds);
  }, [chat.id, storedIds]);
  const handed = turn.turns.handed;
  const turns: (Turn & { id: string })[] = useMemo(() => {
    const waiting = unsettled(handed, storedIds);
    return waiting.length ? [...stored, ...waiting] : stored;
  }, [stored, handed, storedIds]);

  // A question that did not go comes back into this chat's (empty) field:
  // the one waiting when the pane opens is its first text.
  useEffect(() => {
    useTurns.getState().takeRestore(chat.id);
    return useTurns.subscribe((s) => {
      if (!s.chats[chat.id]?.restore) return;
      const back = s.takeRestore(chat.id);
      if (back) setText((current) => (current.trim() ? current : back));
    });
  }, [chat.id]);
  const travelling = useMemo(
    () => travellingAll.filter((m) => m.chatId === chat.id && !storedIds.has(m.id)),
    [travellingAll, chat.id, storedIds],
  );

  // The answer being streamed is the list's last row, under the id it will
  // be stored with. It stays the streaming row until the display has caught
  // up, even once stored; the stored row then takes its place and reuses
  // what the stream drew.
  const streamId = turn.hasStreamingText && turn.streamingId ? turn.streamingId : null;
  const listed: ListMessage[] = useMemo(
    () => [
      ...(streamId ? turns.filter((t) => t.id !== streamId) : turns),
      ...travelling.map((m) => ({ id: m.id, role: 'user', text: m.text, outboxId: m.outboxId })),
      // Its text is drawn from `turn.live`.
      ...(streamId ? [{ id: streamId, role: 'assistant', text: '', streaming: true }] : []),
    ],
    [turns, travelling, streamId],
  );

  const tokens = useMemo(() => turns.reduce((n, t) => n + estimateTokens(t.text), 0), [turns]);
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
      opts: { reuseUserTurn?: boolean; restore?: string } = {},
    ) => {
      setError(null);
      void turnRef.current.send({
        ...opts,
        question: async (signal) => {
          await ensureProvider();
          return question(signal);
        },
      });
    },
    [ensureProvider],
  );

  const turnsRef = useRef(turns);
  useEffect(() => {
    turnsRef.current = turns;
  });
  const send = () => {
    const question = text.trim();
    if (!question || busy) return;
    // "/tool <name> [arguments]" runs a tool; the attachments stay.
    const command = parseToolCommand(question);
    if (command) {
      setText('');
      tools.run(command.name, command.args);
      return;
    }
    setText('');
    attachments.clear();
    const history = turnsRef.current;
    run(async () => ({ text: question, history }), { restore: question });
  };

  // Regenerate and edit remove turns before sending: refuse first when the
  // send could not start, so nothing is lost.
  const skillRef = useRef(skill);
  useEffect(() => {
    skillRef.current = skill;
  });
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
      onTogglePin: (id) => {
        if (pinnedIds.has(id)) pinnedIds.delete(id);
        else pinnedIds.add(id);
        setPins(new Set(pinnedIds));
      },
      onFork: (id) => {
        forkChat(chat.id, id, access.accountId)
          .then(async (forkId) => {
            if (!forkId) return;
            await queries.invalidateQueries({ queryKey: chatKeys.chats(access.accountId) });
            navigate('ai-chat', { chatId: forkId });
          })
          .catch((e: unknown) => setError(errorText(e)));
      },
      // Regenerate and edit remove turns before sending: they refuse first
      // when the send could not start, so nothing is lost, and a Stop before
      // the removal leaves the chat as it was.
      onEdit: (id, value) => {
        const index = turnsRef.current.findIndex((t) => t.id === id);
        const history = index < 0 ? [] : turnsRef.current.slice(0, index);
        run(
          async (signal) => {
            if (!(await sendable())) return null;
            const content = chat.is_team_chat
              ? await e2ee.encryptForChat(value, access.accountId, chat.id)
              : { plaintext: value };
            if (signal.aborted || !(await prepareEdit(chat.id, id, content))) return null;
            return { text: value, history };
          },
          { reuseUserTurn: true },
        );
      },
      onRegenerate: () => {
        const all = turnsRef.current;
        run(
          async (signal) => {
            if (!(await sendable()) || signal.aborted) return null;
            const question = await prepareRegenerate(chat.id);
            if (question === null) return null;
            // Read the question from the decrypted turns when it was encrypted.
            const last = all.at(-2);
            const value = last?.role === 'user' ? last.text : question;
            return { text: value, history: all.slice(0, -2) };
          },
          { reuseUserTurn: true },
        );
      },
      onTravellingCancelled: (id) => useTravelling.getState().remove(id),
    }),
    [chat.id, chat.is_team_chat, access.accountId, defaults.data, queries, run, sendable],
  );

  const summarise = () => {
    const prompt = summarisePrompt(turns);
    if (prompt) run(async () => ({ text: prompt, history: [] }));
  };

  const banner = turn.turns.warning ?? turn.turns.error ?? error;
  const dragging = dragDepth > 0;
  return (
    <div
      className="relative flex min-w-0 flex-1 flex-col"
      onDragEnter={(e) => {
        if (!e.dataTransfer.types.includes('Files')) return;
        e.preventDefault();
        setDragDepth((d) => d + 1);
      }}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDragLeave={() => setDragDepth((d) => Math.max(0, d - 1))}
      onDrop={(e) => {
        if (!e.dataTransfer.files.length) return;
        e.preventDefault();
        setDragDepth(0);
        attachments.add([...e.dataTransfer.files]);
      }}
    >
      <Header
        chat={chat}
        tokens={tokens}
        warns={warns}
        rateLimit={turn.turns.rateLimit}
        canSummarise={turns.length >= 4 && !busy}
        onSummarise={summarise}
      />
      {warns && (
        <Banner tone="warning" icon={AlertTriangle}>
          {t('chat.contextWarning')}
        </Banner>
      )}
      {banner && (
        <Banner
          tone="danger"
          icon={ShieldAlert}
          onDismiss={() => {
            setError(null);
            useTurns.getState().dismissBanner(chat.id);
          }}
        >
          {banner}
        </Banner>
      )}
      {messages.isLoading || (!ready && !failed && messages.data) ? (
        <div className="flex-1">
          <Loading centred />
        </div>
      ) : messages.error ? (
        <p role="alert" className="flex-1 p-6 text-base text-bc-danger">
          {errorText(messages.error)}
        </p>
      ) : (
        <MessageList
          messages={listed}
          live={turn.live}
          pinned={pins}
          busy={busy}
          actions={actions}
          footer={
            tools.calls.length > 0 && (
              <div aria-label="Tool calls">
                {tools.calls.map((c) => (
                  <ToolCallCard key={c.id} call={c} />
                ))}
              </div>
            )
          }
        />
      )}
      <Composer
        text={text}
        onText={setText}
        attachments={attachments.items}
        onAttach={attachments.add}
        onRemoveAttachment={attachments.remove}
        skill={skill}
        onClearSkill={() => useUiStore.getState().setActiveSkill(null)}
        sending={busy}
        scanning={attachments.scanning}
        blocked={attachments.blocked}
        onSend={send}
        onStop={turn.stop}
        tools={toolList.data ?? []}
      />
      {dragging && (
        <div className="pointer-events-none absolute inset-2 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-bc-accent bg-bc-accent-light/80 text-md font-medium text-bc-accent">
          {t('chat.dropFiles')}
        </div>
      )}
    </div>
  );
}
