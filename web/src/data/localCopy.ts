// The local copy of the user's messages, kept by the native core in its
// encrypted database: what the views read (encrypted contents decrypted)
// is handed over, so every conversation can be searched at once, offline
// too, and opens from the copy before the backend answers.
//
// The copy belongs to the signed-in user: it is opened at sign-in (a copy
// of another user's is wiped), accounts the user left are wiped, and
// sign-out wipes it all. Until it is open nothing is handed over.
// Failures are logged with what failed, never with a message's text.

import { queryOptions, useQuery, type QueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import {
  localCopy,
  type LocalHitWire,
  type LocalKind,
  type LocalMessageWire,
  type LocalRetention,
} from '../bridge/commands';
import { log } from '../bridge/desktop';
import { errorText } from '../lib/errors';
import { key } from './keys';

export type { LocalKind, LocalRetention };

export const localCopyKeys = {
  all: key('local-copy'),
  conversation: (accountId: string | null, kind: LocalKind, conversationId: string | null) =>
    key('local-copy', 'conversation', accountId, kind, conversationId),
  search: (query: string, scope: unknown) => key('local-copy', 'search', query, scope),
  retention: key('local-copy', 'retention'),
};

/** A message as a view hands it over. */
export interface LocalMessageIn {
  kind: LocalKind;
  conversationId: string;
  id: string;
  senderId: string | null;
  role: string | null;
  text: string;
  /** ISO time or Unix ms. */
  createdAt: string | number;
  /** A later version replaces an earlier one (an edit's time in ms, a turn's version). */
  version?: number;
  /** What the view needs to show it from the copy (edited, files, model…). */
  extra?: Record<string, unknown>;
}

/** A message read back from the copy. */
export interface LocalMessage {
  id: string;
  senderId: string | null;
  role: string | null;
  text: string;
  createdAt: string;
  version: number;
  extra: Record<string, unknown>;
}

export interface LocalHit {
  accountId: string;
  kind: LocalKind;
  conversationId: string;
  id: string;
  senderId: string | null;
  role: string | null;
  createdAt: string;
  title: string | null;
  snippet: { text: string; match: boolean }[];
}

// ---- opening and closing ------------------------------------------------

/** Whether the copy is open for the signed-in user (false: nothing is handed over). */
let ready: Promise<boolean> = Promise.resolve(false);
let retention: LocalRetention = 'all';

/**
 * Opens the copy for `userId` at sign-in and drops what belongs to
 * accounts the user is no longer in. A copy that cannot open (the
 * encrypted database is unavailable) leaves search to the backend.
 */
export function openLocalCopy(userId: string, accountIds: readonly string[]): Promise<boolean> {
  ready = (async () => {
    try {
      const r = await localCopy.settings({ user_id: userId });
      retention = r.retention;
      if (accountIds.length) await localCopy.wipe({ keep_accounts: [...accountIds] });
      return true;
    } catch (e) {
      log('warn', `[local-copy] Opening the local copy failed: ${errorText(e)}`);
      return false;
    }
  })();
  return ready;
}

/** At sign-out (a revoked device too): everything of the copy goes, and nothing more is kept. */
export async function closeLocalCopy(): Promise<void> {
  ready = Promise.resolve(false);
  pending.clear();
  handed.clear();
  reconciled.clear();
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  try {
    await localCopy.wipe({ forget_owner: true });
  } catch (e) {
    log('warn', `[local-copy] Wiping the local copy failed: ${errorText(e)}`);
  }
}

/** Whether the copy keeps anything (with "none", search is the backend's). */
export async function localCopyKeeps(): Promise<boolean> {
  return (await ready) && retention !== 'none';
}

export async function readRetention(): Promise<LocalRetention> {
  await ready;
  return retention;
}

/** Changes what is kept; "none" wipes the copy at once, "90_days" drops what is older. */
export async function setRetention(next: LocalRetention): Promise<LocalRetention> {
  const r = await localCopy.settings({ retention: next });
  retention = r.retention;
  return retention;
}

// ---- handing over ---------------------------------------------------------

/** Hand-overs wait this long to go as one batch. */
export const HAND_OVER_DELAY_MS = 300;
const BATCH = 500;
/** How many messages' fingerprints are remembered (a repeat is not sent again). */
const REMEMBERED = 20_000;

const pending = new Map<string, { messages: LocalMessageWire[]; titles: Map<string, Title> }>();
interface Title {
  kind: LocalKind;
  id: string;
  title: string;
}
/** Per account and message, what was last handed over (so a re-render sends nothing). */
const handed = new Map<string, number>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;

/** A short fingerprint of a text and its version (FNV-1a). */
function fingerprint(m: LocalMessageWire): number {
  let h = 0x811c9dc5 ^ (m.version ?? 0);
  const s = `${m.text}\u0000${m.extra ? JSON.stringify(m.extra) : ''}`;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193);
  return h >>> 0;
}

function toMs(t: string | number): number {
  return typeof t === 'number' ? t : Date.parse(t);
}

/**
 * Hands messages (and, optionally, their conversation's title) to the copy.
 * What was handed over before unchanged is not sent again.
 */
export function handOver(
  accountId: string,
  messages: readonly LocalMessageIn[],
  title?: { kind: LocalKind; id: string; title: string },
): void {
  let batch = pending.get(accountId);
  for (const m of messages) {
    const created = toMs(m.createdAt);
    if (!Number.isFinite(created)) continue;
    const wire: LocalMessageWire = {
      kind: m.kind,
      conversation_id: m.conversationId,
      id: m.id,
      sender_id: m.senderId,
      role: m.role,
      text: m.text,
      created_at: created,
      ...(m.version ? { version: m.version } : {}),
      ...(m.extra ? { extra: m.extra } : {}),
    };
    const print = fingerprint(wire);
    const seenAs = `${accountId}/${m.id}`;
    if (handed.get(seenAs) === print) continue;
    if (handed.size >= REMEMBERED) handed.clear();
    handed.set(seenAs, print);
    batch ??= { messages: [], titles: new Map() };
    batch.messages.push(wire);
  }
  if (title) {
    batch ??= { messages: [], titles: new Map() };
    batch.titles.set(`${title.kind}/${title.id}`, title);
  }
  if (!batch) return;
  pending.set(accountId, batch);
  flushTimer ??= setTimeout(() => void flush(), HAND_OVER_DELAY_MS);
}

const writeListeners = new Set<() => void>();

/** Calls `listener` after each write to the copy (a search open then reads again). */
export function onCopyWritten(listener: () => void): () => void {
  writeListeners.add(listener);
  return () => void writeListeners.delete(listener);
}

function written(): void {
  for (const listener of writeListeners) listener();
}

/** Sends what waits now (tests, and before reading the copy back). */
export async function flush(): Promise<void> {
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  const batches = [...pending];
  pending.clear();
  if (!batches.length) return;
  if (!(await localCopyKeeps())) {
    // Not kept now (no copy open yet, or nothing kept): a later read hands them over again.
    for (const [accountId, { messages }] of batches)
      for (const m of messages) handed.delete(`${accountId}/${m.id}`);
    return;
  }
  for (const [accountId, { messages, titles }] of batches) {
    for (let i = 0; i < Math.max(messages.length, 1); i += BATCH) {
      const part = messages.slice(i, i + BATCH);
      try {
        await localCopy.store({
          account_id: accountId,
          messages: part,
          ...(i === 0 && titles.size ? { conversations: [...titles.values()] } : {}),
        });
        written();
      } catch (e) {
        // Forgotten, so the next read hands them over again.
        for (const m of part) handed.delete(`${accountId}/${m.id}`);
        log('warn', `[local-copy] Keeping ${part.length} message(s) failed: ${errorText(e)}`);
      }
    }
  }
}

/** Removes messages from the copy (deleted, or gone from the backend). */
export function removeFromCopy(accountId: string, ids: readonly string[]): void {
  if (!ids.length) return;
  for (const id of ids) handed.delete(`${accountId}/${id}`);
  void (async () => {
    await flush();
    if (!(await ready)) return;
    await localCopy.remove({ account_id: accountId, ids: [...ids] });
    written();
  })().catch((e: unknown) => log('warn', `[local-copy] Removing messages failed: ${errorText(e)}`));
}

/** A chat deleted or left: none of its messages stays in the copy. */
export function forgetChat(accountId: string, chatId: string): void {
  void (async () => {
    await flush();
    if (!(await ready)) return;
    for (const kind of ['ai', 'team'] as const)
      await localCopy.remove({ account_id: accountId, kind, conversation_id: chatId });
    written();
  })().catch((e: unknown) => log('warn', `[local-copy] Forgetting a chat failed: ${errorText(e)}`));
}

/** What a complete read of a conversation was last checked against, per conversation. */
const reconciled = new Map<string, number>();

/**
 * After a complete read of a conversation from the backend: what the copy
 * holds of it from before the read began and the read no longer has goes.
 */
export function reconcileConversation(
  accountId: string,
  kind: LocalKind,
  conversationId: string,
  keep: readonly string[],
  readStartedAt: number,
): void {
  let h = 0x811c9dc5;
  for (const id of keep)
    for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 0x01000193);
  const where = `${accountId}/${kind}/${conversationId}`;
  if (reconciled.get(where) === h >>> 0) return;
  reconciled.set(where, h >>> 0);
  void (async () => {
    await flush();
    if (!(await ready)) return;
    await localCopy.remove({
      account_id: accountId,
      kind,
      conversation_id: conversationId,
      except: [...keep],
      before: readStartedAt,
    });
    written();
  })().catch((e: unknown) => {
    reconciled.delete(where);
    log('warn', `[local-copy] Bringing a conversation up to date failed: ${errorText(e)}`);
  });
}

// ---- reading back ---------------------------------------------------------

/** How many of a conversation's newest messages open from the copy. */
export const OPEN_FROM_COPY = 200;

function localMessage(m: LocalOpened['messages'][number]): LocalMessage {
  return {
    id: m.id,
    senderId: m.sender_id,
    role: m.role,
    text: m.text,
    createdAt: new Date(m.created_at).toISOString(),
    version: m.version,
    extra: m.extra ?? {},
  };
}
type LocalOpened = Awaited<ReturnType<typeof localCopy.open>>;

/** A conversation's newest messages from the copy (empty when it keeps nothing). */
export function localConversationQuery(
  accountId: string | null,
  kind: LocalKind,
  conversationId: string | null,
) {
  return queryOptions({
    queryKey: localCopyKeys.conversation(accountId, kind, conversationId),
    enabled: !!accountId && !!conversationId,
    // Read afresh each time the conversation opens (what was kept since
    // counts); while it is open the backend's rows take over.
    staleTime: 0,
    gcTime: 0,
    retry: false,
    queryFn: async (): Promise<LocalMessage[]> => {
      if (!(await localCopyKeeps())) return [];
      await flush();
      const opened = await localCopy.open({
        account_id: accountId!,
        kind,
        conversation_id: conversationId!,
        limit: OPEN_FROM_COPY,
      });
      return opened.messages.map(localMessage);
    },
  });
}

export function useLocalConversation(
  accountId: string | null,
  kind: LocalKind,
  conversationId: string | null,
) {
  return useQuery(localConversationQuery(accountId, kind, conversationId));
}

/** The next reading of the conversation from the copy starts afresh. */
export function forgetLocalConversation(
  queries: QueryClient,
  accountId: string,
  kind: LocalKind,
  conversationId: string,
): void {
  queries.removeQueries({ queryKey: localCopyKeys.conversation(accountId, kind, conversationId) });
}

export interface LocalSearch {
  query: string;
  accountIds?: string[];
  kinds?: LocalKind[];
  senderId?: string;
  conversationId?: string;
  from?: number;
  to?: number;
  limit?: number;
  offset?: number;
}

function localHit(h: LocalHitWire): LocalHit {
  return {
    accountId: h.account_id,
    kind: h.kind,
    conversationId: h.conversation_id,
    id: h.id,
    senderId: h.sender_id,
    role: h.role,
    createdAt: new Date(h.created_at).toISOString(),
    title: h.title,
    snippet: h.snippet,
  };
}

/** Messages of the copy that hold the query: best first, then older ones. */
export async function searchLocal(
  s: LocalSearch,
): Promise<{ hits: LocalHit[]; nextOffset: number | null }> {
  await flush();
  const r = await localCopy.search({
    query: s.query,
    ...(s.accountIds ? { account_ids: s.accountIds } : {}),
    ...(s.kinds ? { kinds: s.kinds } : {}),
    ...(s.senderId ? { sender_id: s.senderId } : {}),
    ...(s.conversationId ? { conversation_id: s.conversationId } : {}),
    ...(s.from !== undefined ? { from: s.from } : {}),
    ...(s.to !== undefined ? { to: s.to } : {}),
    limit: s.limit ?? 20,
    offset: s.offset ?? 0,
  });
  return { hits: r.hits.map(localHit), nextOffset: r.next_offset };
}

/** The words of a query, as a view marks them in a message (quotes and stars left out). */
export function queryTerms(query: string): string[] {
  return query
    .split(/\s+/)
    .map((t) => t.replace(/^["*]+|["*]+$/g, ''))
    .filter((t) => t.length > 0);
}

/** What the copy keeps, as the settings show it. */
export function retentionQuery() {
  return queryOptions({
    queryKey: localCopyKeys.retention,
    staleTime: Infinity,
    queryFn: readRetention,
  });
}

/**
 * Whether reading `where` from the backend has failed since it opened, and
 * not succeeded since: a query that is tried again goes back to "pending"
 * between its tries, and the copy's "offline" mark must not flicker with it.
 */
export function useReadFailed(where: string, failing: boolean, succeeded: boolean): boolean {
  const [failedAt, setFailedAt] = useState<string | null>(null);
  if (failing && !succeeded && failedAt !== where) setFailedAt(where);
  if (succeeded && failedAt === where) setFailedAt(null);
  return failedAt === where && !succeeded;
}
