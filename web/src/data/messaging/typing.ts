// "Bea is typing…": while someone types in a conversation their client
// says so every few seconds on the conversation's private channel (only
// its people may join it); an announcement shows for a few seconds and a
// sent message ends it at once. Nothing of it is stored.

import type { RealtimeChannel } from '@supabase/supabase-js';
import { useCallback, useEffect, useRef, useState } from 'react';

import { openChannel } from '../../backend/realtime';
import { typingTopic, type ConversationRef } from './conversation';

const NONE: ReadonlyMap<string, number> = new Map();

/** How often someone typing says so. */
export const TYPING_EVERY_MS = 2_000;
/** How long an announcement shows without the next one. */
export const TYPING_SHOWN_MS = 5_000;

export interface TypingNote {
  userId: string;
  /** The message was sent (or the field emptied): no longer typing. */
  stopped?: boolean;
}

/** Who is typing now: those heard within the last TYPING_SHOWN_MS, the user left out, oldest first. */
export function typingNow(heard: ReadonlyMap<string, number>, now: number, self: string): string[] {
  return [...heard]
    .filter(([userId, at]) => userId !== self && now - at < TYPING_SHOWN_MS)
    .sort((a, b) => a[1] - b[1])
    .map(([userId]) => userId);
}

/** What the heard map becomes with a note received at `now`. */
export function hearTyping(
  heard: ReadonlyMap<string, number>,
  note: TypingNote,
  now: number,
): Map<string, number> {
  const next = new Map(heard);
  if (note.stopped) next.delete(note.userId);
  else next.set(note.userId, now);
  return next;
}

/**
 * Who is typing in the conversation, and what the input calls as the user
 * types (`typing()`, at most every TYPING_EVERY_MS on the wire) and sends
 * or empties the field (`stopped()`).
 */
export function useTyping(ref: ConversationRef | null) {
  const topic = ref ? typingTopic(ref) : null;
  const userId = ref?.userId ?? '';
  const channel = useRef<RealtimeChannel | null>(null);
  const lastSent = useRef(0);
  // What was heard, on which topic (another conversation starts with none).
  const [heardOn, setHeard] = useState<{
    topic: string | null;
    heard: ReadonlyMap<string, number>;
  }>({ topic, heard: new Map() });
  const heard = heardOn.topic === topic ? heardOn.heard : NONE;
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (!topic) return;
    const close = openChannel(
      topic,
      (ch) => {
        channel.current = ch;
        return ch.on('broadcast', { event: 'typing' }, (message: { payload?: unknown }) => {
          const note = message.payload as Partial<TypingNote> | undefined;
          if (typeof note?.userId !== 'string') return;
          const at = Date.now();
          setNow(at);
          const heardNote = { userId: note.userId, stopped: note.stopped === true };
          setHeard((h) => ({
            topic,
            heard: hearTyping(h.topic === topic ? h.heard : NONE, heardNote, at),
          }));
        });
      },
      // Private: the backend lets only the conversation's people join.
      { config: { private: true } },
    );
    return () => {
      channel.current = null;
      close();
    };
  }, [topic]);

  // While someone shows as typing, the time moves on so the note goes.
  const showing = typingNow(heard, now, userId);
  useEffect(() => {
    if (!showing.length) return;
    const timer = setTimeout(() => setNow(Date.now()), 1_000);
    return () => clearTimeout(timer);
  });

  const send = useCallback((note: TypingNote) => {
    void channel.current
      ?.send({ type: 'broadcast', event: 'typing', payload: note })
      .catch(() => undefined);
  }, []);
  const typing = useCallback(() => {
    const at = Date.now();
    if (!userId || at - lastSent.current < TYPING_EVERY_MS) return;
    lastSent.current = at;
    send({ userId });
  }, [send, userId]);
  const stopped = useCallback(() => {
    if (!userId || !lastSent.current) return;
    lastSent.current = 0;
    send({ userId, stopped: true });
  }, [send, userId]);
  return { typing: showing, onTyping: typing, onStopped: stopped };
}
