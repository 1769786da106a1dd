// Chats and their messages, as every view reads and writes them: the chat
// list, a chat's messages turned into display text, message search, the
// account's providers with their models, the platform defaults and a
// chat's project through the shared query cache; creating, renaming and
// deleting a chat.

import {
  queryOptions,
  useMutation,
  useQuery,
  useQueryClient,
  type QueryClient,
} from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import * as v from 'valibot';

import { backend, throwIfError } from '../backend/client';
import { useTableChanges } from '../backend/realtime';
import { listModels } from '../bridge/commands';
import { log } from '../bridge/desktop';
import { e2ee, INTEGRITY_FAILED, isSealedBox, NOT_AVAILABLE } from '../crypto';
import { useKeyStatus } from '../state/keyStatus';
import { errorText } from '../lib/errors';
import { queryOverrides } from '../state/queryClient';
import { parseKeptCalls, type AssistantToolCall } from '../services/toolCalls';
import { catalogueProvider, type ModelEntry } from './catalogue';
import { key } from './keys';
import { forgetChat, localCopyKeeps, searchLocal } from './localCopy';
import { nullableText, parseReturned, parseRow, parseRows } from '../backend/rows';

export const ChatRowSchema = v.object({
  id: v.string(),
  account_id: v.string(),
  owner_id: v.string(),
  project_id: nullableText,
  title: nullableText,
  is_team_chat: v.boolean(),
  created_at: v.string(),
  updated_at: nullableText,
});
export type ChatRow = v.InferOutput<typeof ChatRowSchema>;

export const MessageRowSchema = v.object({
  id: v.string(),
  chat_id: v.string(),
  sender_id: nullableText,
  content: v.unknown(),
  role: v.string(),
  tokens_used: v.nullable(v.number()),
  provider: nullableText,
  model: nullableText,
  created_at: v.string(),
  /** The turn's first version, when this is a later one (an edit, another answer). */
  version_of: v.optional(nullableText, null),
  /** A team-chat message: when its sender edited or deleted it, and the message it replies to. */
  edited_at: v.optional(nullableText, null),
  deleted_at: v.optional(nullableText, null),
  quoted_id: v.optional(nullableText, null),
});
export type MessageRow = v.InferOutput<typeof MessageRowSchema>;

export const CHAT_COLUMNS =
  'id, account_id, owner_id, project_id, title, is_team_chat, created_at, updated_at';
export const MESSAGE_COLUMNS =
  'id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at, version_of, edited_at, deleted_at, quoted_id';

export const chatKeys = {
  chats: (accountId: string | null) => key('desktop-chats', accountId),
  messages: (chatId: string | null) => key('desktop-messages', chatId),
  /** Every chat's messages (a prefix of the keys above). */
  allMessages: key('desktop-messages'),
  /** Under the messages' key: every refresh of the messages reads them again. */
  versions: (chatId: string | null) => [...chatKeys.messages(chatId), 'versions'] as const,
  search: (term: string, accountId: string | null) => key('chat-search', term, accountId),
  providers: (accountId: string | null) => key('tenant-providers', accountId),
  platformDefaults: key('desktop-platform-defaults'),
};

/** The account's chats, newest first. */
export function chatsQuery(accountId: string | null) {
  return queryOptions({
    queryKey: chatKeys.chats(accountId),
    enabled: !!accountId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_chats')
        .select(CHAT_COLUMNS)
        .eq('account_id', accountId!)
        .order('updated_at', { ascending: false });
      throwIfError(error);
      return parseRows(ChatRowSchema, data, 'a chat');
    },
  });
}

export function useChats(accountId: string | null) {
  return useQuery(chatsQuery(accountId));
}

export async function fetchMessages(chatId: string): Promise<MessageRow[]> {
  const { data, error } = await backend()
    .from('desktop_messages')
    .select(MESSAGE_COLUMNS)
    .eq('chat_id', chatId)
    .order('created_at', { ascending: true });
  throwIfError(error);
  return parseRows(MessageRowSchema, data, 'a message');
}

/**
 * A chat's messages (its chosen branch), read again when realtime reports a
 * turn added, changed or removed (a new version of a turn comes with the
 * insert of that version, another version chosen with the inserts of its
 * branch).
 */
export function useMessages(chatId: string | null) {
  const queries = useQueryClient();
  useTableChanges(
    chatId ? `desktop-messages:${chatId}` : null,
    { event: '*', table: 'desktop_messages', filter: `chat_id=eq.${chatId}` },
    () => void queries.invalidateQueries({ queryKey: chatKeys.messages(chatId) }),
  );
  return useQuery(messagesQuery(chatId));
}

const AsideRowSchema = v.object({
  id: v.string(),
  role: v.string(),
  created_at: v.string(),
  version_of: nullableText,
  branch_head: v.string(),
});
export type AsideRow = v.InferOutput<typeof AsideRowSchema>;

/** The chat's turns of the branches not chosen (earlier versions and what followed them). */
export function versionsQuery(chatId: string | null) {
  return queryOptions({
    queryKey: chatKeys.versions(chatId),
    enabled: !!chatId,
    queryFn: async () => {
      const { data, error } = await backend()
        .from('desktop_message_versions')
        .select('id, role, created_at, version_of, branch_head')
        .eq('chat_id', chatId!)
        .order('created_at', { ascending: true });
      throwIfError(error);
      return parseRows(AsideRowSchema, data, 'a version of a turn');
    },
    ...queryOverrides['desktop-messages'],
  });
}

export function useVersions(chatId: string | null) {
  return useQuery(versionsQuery(chatId));
}

/** Shows another version of a turn (and the branch that followed it). */
export async function chooseVersion(versionId: string): Promise<void> {
  const { error } = await backend().rpc('choose_turn_version', { p_id: versionId });
  throwIfError(error);
}

export function useChooseVersion(chatId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: chooseVersion,
    onSettled: () => client.invalidateQueries({ queryKey: chatKeys.messages(chatId) }),
  });
}

/** A chat's messages, oldest first. */
export function messagesQuery(chatId: string | null) {
  return queryOptions({
    queryKey: chatKeys.messages(chatId),
    enabled: !!chatId,
    queryFn: () => fetchMessages(chatId!),
    ...queryOverrides['desktop-messages'],
  });
}

/**
 * The display text of a stored content that needs no key; null for an
 * encrypted one (the key store reads it). A content of no known form reads
 * as the placeholder, never as its raw JSON.
 */
export function plainText(content: unknown): string | null {
  if (typeof content === 'string') return content;
  if (content && typeof content === 'object' && !Array.isArray(content)) {
    const text = (content as { plaintext?: unknown }).plaintext;
    if (typeof text === 'string') return text;
    // The group form, and the per-device form (a sealed box per device).
    if ('ciphertext' in content || Object.values(content).some(isSealedBox)) return null;
  }
  return NOT_AVAILABLE;
}

/** Whether a stored answer is its chat's summary (the model's context starts there). */
export function isSummary(content: unknown): boolean {
  return (
    !!content && typeof content === 'object' && (content as { kind?: unknown }).kind === 'summary'
  );
}

/**
 * Display texts of the messages by id: plain contents at once, encrypted
 * ones when read. `failed` is set when reading went wrong beyond the
 * reader's own placeholders.
 */
export function useMessageTexts(
  rows: readonly { id: string; content: unknown }[] | undefined,
  chatId: string | null,
) {
  const plain = useMemo(() => {
    const texts = new Map<string, string>();
    const sealed: { id: string; content: unknown }[] = [];
    for (const r of rows ?? []) {
      const text = plainText(r.content);
      if (text === null) sealed.push(r);
      else texts.set(r.id, text);
    }
    return { rows, texts, sealed };
  }, [rows]);
  const [read, setRead] = useState<{
    from: typeof plain;
    texts: ReadonlyMap<string, string>;
    failed: boolean;
  } | null>(null);
  // What each sealed content read as: a longer page reads only its new rows.
  // (Placeholders are read again: the keys may have arrived meanwhile.)
  const readBefore = useRef(new WeakMap<object, string>());
  // A chat key copy that arrived since: what read as a placeholder is read again.
  const keysArrived = useKeyStatus((s) => s.keysArrived);
  useEffect(() => {
    if (!plain.sealed.length) return;
    void keysArrived;
    let live = true;
    const known = readBefore.current;
    const unread = plain.sealed.filter((r) => !known.has(r.content as object));
    Promise.all(
      unread.map((r) =>
        e2ee.read(r.content, chatId).then((t) => {
          if (t !== NOT_AVAILABLE && t !== INTEGRITY_FAILED) known.set(r.content as object, t);
          return [r.id, t] as const;
        }),
      ),
    )
      .then((pairs) => {
        if (!live) return;
        const texts = new Map(plain.texts);
        for (const r of plain.sealed) {
          const t = known.get(r.content as object);
          if (t !== undefined) texts.set(r.id, t);
        }
        for (const [id, t] of pairs) texts.set(id, t);
        setRead({ from: plain, texts, failed: false });
      })
      .catch((e: unknown) => {
        log('warn', `[chat] Reading messages failed: ${errorText(e)}`);
        if (live) setRead({ from: plain, texts: new Map(), failed: true });
      });
    return () => {
      live = false;
    };
  }, [plain, chatId, keysArrived]);
  const done = read?.from === plain;
  // While a new set of rows is read, the texts read before stay (a reload or
  // a longer page does not blank what is on screen); rows not read yet have none.
  const texts = useMemo(() => {
    if (!plain.sealed.length || done || !read || read.failed)
      return done ? read.texts : plain.texts;
    const kept = new Map(read.texts);
    for (const [id, text] of plain.texts) kept.set(id, text);
    return kept;
  }, [plain, read, done]);
  if (!plain.sealed.length)
    return { texts: plain.texts, ready: !!rows, shown: !!rows, failed: false };
  // Once a read has succeeded its texts can be shown while the next is read
  // (a refetch must not replace the list with "Loading…").
  const shown = done ? !read.failed : !!read && !read.failed;
  return { texts, ready: done, shown, failed: done && read.failed };
}

/** A record a stored content holds beside its text (an answer's tool calls, a message's files). */
function sideContent(content: unknown, field: string): unknown {
  const c = content && typeof content === 'object' ? (content as Record<string, unknown>) : null;
  const side = c?.[field];
  return side && typeof side === 'object' ? side : null;
}

/**
 * The texts of the records the rows' contents hold under `field`, by
 * message id, in the stored form of the chat (a sealed record is decrypted
 * like the text; plain ones are read at once). A record this device cannot
 * read reads as the reader's placeholder.
 */
export function useSideRecords(
  rows: readonly { id: string; content: unknown }[] | undefined,
  chatId: string | null,
  field: string,
): ReadonlyMap<string, string> {
  const split = useMemo(() => {
    const plain = new Map<string, string>();
    const sealed: { id: string; record: unknown }[] = [];
    for (const r of rows ?? []) {
      const record = sideContent(r.content, field);
      if (!record) continue;
      const text = plainText(record);
      if (text === null) sealed.push({ id: r.id, record });
      else plain.set(r.id, text);
    }
    return { plain, sealed };
  }, [rows, field]);
  const [read, setRead] = useState<ReadonlyMap<string, string>>(new Map());
  useEffect(() => {
    if (!split.sealed.length) return;
    let live = true;
    Promise.all(split.sealed.map(async (r) => [r.id, await e2ee.read(r.record, chatId)] as const))
      .then((pairs) => {
        if (live) setRead(new Map(pairs));
      })
      .catch((e: unknown) =>
        log('warn', `[chat] Reading a message’s ${field} failed: ${errorText(e)}`),
      );
    return () => {
      live = false;
    };
  }, [split, chatId, field]);
  return useMemo(
    () => (split.sealed.length ? new Map([...read, ...split.plain]) : split.plain),
    [split, read],
  );
}

/** The tool calls of the answers among the rows, by message id. */
export function useAnswerTools(
  rows: readonly { id: string; role: string; content: unknown }[] | undefined,
  chatId: string | null,
): ReadonlyMap<string, AssistantToolCall[]> {
  const answers = useMemo(() => rows?.filter((r) => r.role === 'assistant'), [rows]);
  const records = useSideRecords(answers, chatId, 'tools');
  return useMemo(
    () => new Map([...records].map(([id, text]) => [id, parseKeptCalls(text)])),
    [records],
  );
}

export interface SearchHit {
  id: string;
  chatId: string;
  chatTitle: string;
  text: string;
  createdAt: string;
}

/** Escapes the pattern characters of ilike so the term matches as typed. */
function likeTerm(term: string): string {
  return term.replace(/[\\%_]/g, (c) => `\\${c}`);
}

const SearchHitRowSchema = v.object({
  id: v.string(),
  chat_id: v.string(),
  content: v.unknown(),
  created_at: v.string(),
  desktop_chats: v.nullable(v.object({ title: nullableText })),
});

/**
 * The active account's chat messages that hold the term (three letters at
 * least): from this device's copy of what was read, best first (encrypted
 * chats too, offline too), or, where the copy keeps nothing, the backend's
 * plain-text messages, newest first.
 */
export function chatSearchQuery(term: string, accountId: string | null) {
  const trimmed = term.trim();
  return queryOptions({
    queryKey: chatKeys.search(trimmed, accountId),
    enabled: trimmed.length >= 3 && !!accountId,
    queryFn: async (): Promise<SearchHit[]> => {
      if (await localCopyKeeps()) {
        const { hits } = await searchLocal({
          query: trimmed,
          accountIds: [accountId!],
          kinds: ['ai', 'team'],
          limit: 50,
        });
        return hits.map((h) => ({
          id: h.id,
          chatId: h.conversationId,
          chatTitle: h.title || 'Untitled',
          text: h.snippet.map((part) => part.text).join(''),
          createdAt: h.createdAt,
        }));
      }
      const { data, error } = await backend()
        .from('desktop_messages')
        .select('id, chat_id, content, role, created_at, desktop_chats!inner(title)')
        // Only the active account's chats (a hit elsewhere would open an empty pane).
        .eq('desktop_chats.account_id', accountId!)
        .ilike('content->>plaintext', `%${likeTerm(trimmed)}%`)
        .order('created_at', { ascending: false })
        .limit(50);
      throwIfError(error);
      return parseRows(SearchHitRowSchema, data, 'a search hit').map((r) => ({
        id: r.id,
        chatId: r.chat_id,
        chatTitle: r.desktop_chats?.title || 'Untitled',
        text: plainText(r.content) ?? '',
        createdAt: r.created_at,
      }));
    },
  });
}

export function useChatSearch(term: string, accountId: string | null) {
  return useQuery(chatSearchQuery(term, accountId));
}

export interface TenantProvider {
  id: string;
  displayName: string;
  isEnabled: true;
  models: (ModelEntry & { provider: string })[];
}

const TenantProviderRowSchema = v.object({
  providers: v.object({ slug: v.string(), display_name: nullableText }),
});

export async function fetchTenantProviders(
  accountId: string,
  getAccessToken: () => Promise<string | null>,
): Promise<TenantProvider[]> {
  const { data, error } = await backend()
    .from('account_providers')
    .select('id, provider_id, enabled, providers!inner(slug, display_name)')
    .eq('account_id', accountId)
    .eq('enabled', true);
  if (error) {
    log('error', `Failed to fetch providers: ${error.message}`);
    return [];
  }
  const token = await getAccessToken().catch(() => null);
  const rows = parseRows(TenantProviderRowSchema, data, 'a provider');
  return Promise.all(
    rows.map(async ({ providers: p }) => {
      let models: TenantProvider['models'];
      try {
        const listed = await listModels(token ?? '', null, p.slug);
        models = listed.map((m) => ({
          id: m.id,
          displayName: m.display_name || m.id,
          provider: p.slug,
        }));
      } catch {
        models = (catalogueProvider(p.slug)?.models ?? []).map((m) => ({ ...m, provider: p.slug }));
      }
      return {
        id: p.slug,
        displayName: p.display_name || p.slug,
        isEnabled: true as const,
        models,
      };
    }),
  );
}

/** The "tenant-providers" query, for hooks and for reads outside a render. */
export function tenantProvidersQuery(
  accountId: string | null,
  getAccessToken: () => Promise<string | null>,
) {
  return queryOptions({
    queryKey: chatKeys.providers(accountId),
    enabled: !!accountId,
    staleTime: 600_000,
    queryFn: () => fetchTenantProviders(accountId!, getAccessToken),
  });
}

export function useTenantProviders(
  accountId: string | null,
  getAccessToken: () => Promise<string | null>,
) {
  return useQuery(tenantProvidersQuery(accountId, getAccessToken));
}

export const PLATFORM_DEFAULTS = {
  clipboard_pii_retention_seconds: 300,
  critical_grace_period_days: 7,
  offline_queue_soft_cap: 1000,
  offline_queue_hard_cap: 5000,
  file_size_limit_bytes: 26_214_400,
};
export type PlatformDefaults = typeof PLATFORM_DEFAULTS;

/** The table's values over the defaults; unreadable values keep the default. */
export function readPlatformDefaults(
  rows: readonly { setting_key: string; setting_value: string }[],
): PlatformDefaults {
  const out = { ...PLATFORM_DEFAULTS };
  for (const { setting_key, setting_value } of rows) {
    if (!(setting_key in out)) continue;
    const n = Number(setting_value);
    if (setting_value.trim() !== '' && Number.isFinite(n))
      out[setting_key as keyof PlatformDefaults] = n;
  }
  return out;
}

export function usePlatformDefaults() {
  return useQuery(platformDefaultsQuery());
}

const SettingRowSchema = v.object({ setting_key: v.string(), setting_value: v.string() });

/** The platform's settings over the built-in defaults (the defaults when unreadable). */
export function platformDefaultsQuery() {
  return queryOptions({
    queryKey: chatKeys.platformDefaults,
    staleTime: 300_000,
    queryFn: async () => {
      try {
        const { data, error } = await backend()
          .from('desktop_platform_defaults')
          .select('setting_key, setting_value');
        if (error) return { ...PLATFORM_DEFAULTS };
        return readPlatformDefaults(parseRows(SettingRowSchema, data, 'a platform setting'));
      } catch {
        return { ...PLATFORM_DEFAULTS };
      }
    },
  });
}

const ProjectRowSchema = v.object({
  id: v.string(),
  name: v.string(),
  system_prompt: nullableText,
});
export type ProjectRow = v.InferOutput<typeof ProjectRowSchema>;

/** Whether the account has the provider switched on. */
export async function providerEnabled(accountId: string, provider: string): Promise<boolean> {
  const { data, error } = await backend()
    .from('account_providers')
    .select('enabled, providers!inner(slug)')
    .eq('account_id', accountId)
    .eq('enabled', true)
    .eq('providers.slug', provider)
    .limit(1);
  throwIfError(error);
  return Array.isArray(data) && data.length > 0;
}

export async function fetchProject(projectId: string): Promise<ProjectRow | null> {
  const { data, error } = await backend()
    .from('desktop_projects')
    .select('id, name, system_prompt')
    .eq('id', projectId)
    .maybeSingle();
  throwIfError(error);
  return parseRow(ProjectRowSchema, data, 'a project');
}

export function invalidateChat(queries: QueryClient, accountId: string | null, chatId: string) {
  void queries.invalidateQueries({ queryKey: chatKeys.messages(chatId) });
  void queries.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
}

// ---- writes ------------------------------------------------------------

const CreatedChatSchema = v.object({ id: v.string(), title: v.string(), created_at: v.string() });
export type CreatedChat = v.InferOutput<typeof CreatedChatSchema>;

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
  throwIfError(error);
  return parseReturned(CreatedChatSchema, data, 'the new chat');
}

export async function renameChat(chatId: string, title: string): Promise<void> {
  const { error } = await backend().from('desktop_chats').update({ title }).eq('id', chatId);
  throwIfError(error);
}

/**
 * Names a chat that still has the default title; a name given meanwhile
 * (the user's rename) is kept. Returns whether the name was set.
 */
export async function nameUntitledChat(
  chatId: string,
  title: string,
  untitled: string,
): Promise<boolean> {
  const { data, error } = await backend()
    .from('desktop_chats')
    .update({ title })
    .eq('id', chatId)
    .eq('title', untitled)
    .select('id');
  throwIfError(error);
  return Array.isArray(data) && data.length > 0;
}

export async function deleteChat(chatId: string): Promise<void> {
  const { error } = await backend().from('desktop_chats').delete().eq('id', chatId);
  throwIfError(error);
}

// ---- writes as mutations: each refreshes the account's chat list ---------

export function useCreateChat(accountId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (chat: Omit<NewChat, 'accountId'>) => createChat({ ...chat, accountId }),
    onSuccess: () => client.invalidateQueries({ queryKey: chatKeys.chats(accountId) }),
  });
}

export function useRenameChat(accountId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ chatId, title }: { chatId: string; title: string }) => renameChat(chatId, title),
    onSettled: () => client.invalidateQueries({ queryKey: chatKeys.chats(accountId) }),
  });
}

export function useDeleteChat(accountId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (chatId: string) => deleteChat(chatId),
    onSuccess: (_, chatId) => {
      forgetChat(accountId, chatId);
      return client.invalidateQueries({ queryKey: chatKeys.chats(accountId) });
    },
  });
}
