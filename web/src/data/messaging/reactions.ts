// Reactions to the messages of a conversation: a small set of emoji, each
// person's kept as a row of its own with the emoji in the conversation's
// stored form (sealed where the messages are), so only the conversation's
// people can count them. Read and heard per conversation.

import { queryOptions, useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo } from 'react';
import * as v from 'valibot';

import { backend, throwIfError } from '../../backend/client';
import { useRealtimeChannel } from '../../backend/realtime';
import { parseRows } from '../../backend/rows';
import { e2ee } from '../../crypto';
import { key } from '../keys';
import { placeOf, readScope, sealFor, type ConversationRef } from './conversation';

/** The emoji offered, in this order. */
export const REACTIONS = ['👍', '❤️', '😂', '🎉', '😮', '😢'] as const;

export interface Reaction {
  id: string;
  messageId: string;
  userId: string;
  emoji: string;
}

/** One emoji under a message: how many, who, and whether the user is among them. */
export interface ReactionCount {
  emoji: string;
  userIds: string[];
  mine: boolean;
}

const ReactionRowSchema = v.object({
  id: v.string(),
  message_id: v.string(),
  user_id: v.string(),
  content: v.unknown(),
});

const tableOf = (ref: ConversationRef) =>
  ref.kind === 'dm' ? 'desktop_dm_reactions' : 'desktop_chat_reactions';
const placeColumn = (ref: ConversationRef) => (ref.kind === 'dm' ? 'conversation_id' : 'chat_id');

export const reactionKeys = {
  of: (place: string | null) => key('message-reactions', place),
};

/**
 * The reactions by message, counted per emoji in the order of REACTIONS
 * (a reaction that reads as none of them is left out: a device that cannot
 * read it, or an emoji this client does not offer).
 */
export function countReactions(
  reactions: readonly Reaction[],
  userId: string,
): Map<string, ReactionCount[]> {
  const byMessage = new Map<string, Map<string, string[]>>();
  for (const r of reactions) {
    if (!(REACTIONS as readonly string[]).includes(r.emoji)) continue;
    const emojis = byMessage.get(r.messageId) ?? new Map<string, string[]>();
    const users = emojis.get(r.emoji) ?? [];
    if (!users.includes(r.userId)) users.push(r.userId);
    emojis.set(r.emoji, users);
    byMessage.set(r.messageId, emojis);
  }
  const counted = new Map<string, ReactionCount[]>();
  for (const [messageId, emojis] of byMessage) {
    counted.set(
      messageId,
      REACTIONS.flatMap((emoji) => {
        const userIds = emojis.get(emoji);
        return userIds ? [{ emoji, userIds, mine: userIds.includes(userId) }] : [];
      }),
    );
  }
  return counted;
}

export function reactionsQuery(ref: ConversationRef | null) {
  return queryOptions({
    queryKey: reactionKeys.of(ref ? placeOf(ref) : null),
    staleTime: 0,
    enabled: !!ref,
    queryFn: async (): Promise<Reaction[]> => {
      if (!ref) return [];
      const { data, error } = await backend()
        .from(tableOf(ref))
        .select('id, message_id, user_id, content')
        .eq(placeColumn(ref), placeOf(ref));
      throwIfError(error);
      const rows = parseRows(ReactionRowSchema, data, 'a reaction');
      return Promise.all(
        rows.map(async (r) => ({
          id: r.id,
          messageId: r.message_id,
          userId: r.user_id,
          emoji: await e2ee.read(r.content, readScope(ref)),
        })),
      );
    },
  });
}

/** The conversation's reactions, counted, heard live while the thread is open. */
export function useReactions(ref: ConversationRef | null) {
  const queries = useQueryClient();
  const place = ref ? placeOf(ref) : null;
  const table = ref ? tableOf(ref) : null;
  const column = ref ? placeColumn(ref) : null;
  useRealtimeChannel(place && `reactions:${place}`, (channel) => {
    const refresh = () => void queries.invalidateQueries({ queryKey: reactionKeys.of(place!) });
    return (
      channel
        .on(
          'postgres_changes' as never,
          { event: 'INSERT', schema: 'public', table, filter: `${column}=eq.${place}` },
          refresh,
        )
        // A removal carries no more than the row's id: every one is heard.
        .on('postgres_changes' as never, { event: 'DELETE', schema: 'public', table }, refresh)
    );
  });
  const query = useQuery(reactionsQuery(ref));
  const userId = ref?.userId ?? '';
  const counted = useMemo(() => countReactions(query.data ?? [], userId), [query.data, userId]);
  return { ...query, counted };
}

/** Adds the user's reaction with `emoji` to the message, or takes it back when it is there. */
export async function toggleReaction(
  ref: ConversationRef,
  messageId: string,
  emoji: string,
  current: readonly Reaction[],
): Promise<void> {
  const own = current.filter(
    (r) => r.messageId === messageId && r.userId === ref.userId && r.emoji === emoji,
  );
  if (own.length) {
    const { error } = await backend()
      .from(tableOf(ref))
      .delete()
      .in(
        'id',
        own.map((r) => r.id),
      );
    throwIfError(error);
    return;
  }
  const { error } = await backend()
    .from(tableOf(ref))
    .insert({ message_id: messageId, content: await sealFor(ref, emoji) });
  throwIfError(error);
}
