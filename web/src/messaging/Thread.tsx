// A conversation's messages and its input, shared by direct-message threads
// and team chats: the user's own on the right (paler while travelling, with
// the delivery mark under them), other people's on the left with their name
// when the conversation has several people, mentions of the user marked by
// an accent bar, gap marks first; the input sends on Enter.

import { Send } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { DeliveryMark, OwnBubble } from '../outbox/DeliveryMark';
import type { GapEntry } from '../outbox/model';
import { useNow } from '../lib/useNow';
import { errorText } from '../lib/errors';
import { formatTime } from '../lib/format';
import { useUiStore } from '../state/uiStore';
import { threadLayout } from './layout';
import { insertMention, mentionAt, mentionOf, type MentionQuery } from './mentions';
import { AT_BOTTOM_PX, firstUnreadId, threadMove } from './scroll';
import { Button } from '../ui/Button';
import type { AccountMember } from '../data/accounts';
import { gapText, matchMembers } from '../data/messaging/model';
import { DayDivider, Divider } from '../ui/Divider';
import { TextArea } from '../ui/Field';
import { t } from '../ui/i18n';

export interface ThreadMessage {
  id: string;
  senderId: string | null;
  text: string;
  createdAt: string;
  /** The outbox row of a message still travelling. */
  outboxId?: string;
  mentionsMe?: boolean;
  /** The message left the outbox unsent: a note takes its place. */
  ended?: 'cancelled' | 'expired';
  /** Someone else's message the user had not read when the thread was read. */
  unread?: boolean;
  /** The user's own direct message that the partner has read. */
  seen?: boolean;
}

/** How much of an unsent message's text its note quotes. */
const NOTE_QUOTE = 60;

function EndedNote({ m }: { m: ThreadMessage }) {
  const quote = m.text.length > NOTE_QUOTE ? `${m.text.slice(0, NOTE_QUOTE)}…` : m.text;
  return (
    <li
      role="note"
      data-note={m.id}
      className="self-center px-2 text-center text-xs text-bc-text-muted"
    >
      {t(m.ended === 'expired' ? 'messaging.notSentExpired' : 'messaging.notSentCancelled', {
        text: quote,
      })}
    </li>
  );
}

export function GapMarks({ gaps }: { gaps: readonly GapEntry[] }) {
  // Once a minute: a gap turns "unavailable" a day after it was found.
  const now = useNow(60_000);
  return (
    <>
      {gaps.map((g) => (
        <div
          key={`${g.gapStart}-${g.gapEnd}`}
          data-testid="gap-mark"
          className="mx-auto my-2 w-fit rounded-md border border-dashed border-bc-border px-3 py-1.5 text-center text-xs text-bc-text-muted"
        >
          <div>{t('messaging.gapRange', { from: g.gapStart, to: g.gapEnd })}</div>
          <div>{gapText(g.detectedAt, now)}</div>
        </div>
      ))}
    </>
  );
}

const BUBBLE = 'px-3.5 py-2 text-base leading-relaxed break-words whitespace-pre-wrap';

function Bubble({
  m,
  mine,
  name,
  continues,
  seen = false,
  onCancelled,
}: {
  m: ThreadMessage;
  mine: boolean;
  /** The sender's name over the first message of their group; null for the user's own. */
  name: string | null;
  /** The message continues its sender's group: drawn closer, without the name. */
  continues: boolean;
  /** "Seen" under it: the newest of the user's messages the partner has read. */
  seen?: boolean;
  onCancelled(outboxId: string): void;
}) {
  const travelling = !!m.outboxId;
  const time = (
    <time dateTime={m.createdAt} className="shrink-0 pb-1 text-2xs text-bc-text-muted tabular-nums">
      {formatTime(m.createdAt)}
    </time>
  );
  return (
    <li
      data-message-id={m.id}
      data-mine={mine ? '' : undefined}
      data-mention={m.mentionsMe ? '' : undefined}
      className={`flex flex-col gap-0.5 ${mine ? 'items-end' : 'items-start'} ${
        m.mentionsMe ? 'border-l-[3px] border-bc-accent pl-2' : ''
      } ${continues ? '-mt-2' : ''}`}
    >
      {name && !continues && (
        <span data-name className="px-1 text-xs font-medium text-bc-text-muted">
          {name}
        </span>
      )}
      <div className={`flex max-w-[75%] items-end gap-1.5 ${mine ? 'flex-row-reverse' : ''}`}>
        {mine ? (
          <OwnBubble
            outboxId={m.outboxId ?? null}
            data-bubble
            className={`${BUBBLE} min-w-0 rounded-[16px_16px_4px_16px]`}
          >
            {m.text}
          </OwnBubble>
        ) : (
          <div
            data-bubble
            className={`${BUBBLE} min-w-0 rounded-[16px_16px_16px_4px] bg-bc-surface-alt text-bc-text`}
          >
            {m.text}
          </div>
        )}
        {time}
      </div>
      {travelling && (
        <DeliveryMark outboxId={m.outboxId!} onCancelled={() => onCancelled(m.outboxId!)} />
      )}
      {seen && (
        <span data-seen className="px-1 text-2xs text-bc-text-muted">
          {t('messaging.seen')}
        </span>
      )}
    </li>
  );
}

/** How many members the mention picker offers at once. */
const MENTION_CHOICES = 6;

/** How near the top (px) scrolling back asks for the earlier page. */
const EARLIER_MARGIN = 200;

export function ThreadMessages({
  messages,
  userId,
  nameOf,
  gaps = [],
  onCancelled,
  loading,
  empty,
  earlier = 0,
  onShowEarlier,
}: {
  messages: readonly ThreadMessage[];
  userId: string;
  /** The name over another person's message, or null for none. */
  nameOf(senderId: string | null): string | null;
  gaps?: readonly GapEntry[];
  onCancelled(outboxId: string): void;
  loading?: ReactNode;
  empty?: ReactNode;
  /** Older messages not shown yet; scrolling near the top asks for them. */
  earlier?: number;
  onShowEarlier?(): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // What the last layout showed: its newest message and its distance from the bottom.
  const seen = useRef<{ lastId: string | undefined; fromBottom: number }>({
    lastId: undefined,
    fromBottom: 0,
  });
  const last = messages.at(-1);
  const lastId = last?.id;
  const places = useMemo(() => threadLayout(messages), [messages]);
  // "Seen" goes under the newest of the user's messages the partner has read.
  const seenId = useMemo(() => [...messages].reverse().find((m) => m.seen)?.id, [messages]);
  // "New messages ↓": shown (by the layout, not by a render) when messages
  // came in below while the reader was further up.
  const newBelow = useRef<HTMLButtonElement>(null);
  const tellBelow = (shown: boolean) => {
    if (newBelow.current) newBelow.current.hidden = !shown;
  };
  // The "New" line stays where it was when the thread opened.
  const [newLine, setNewLine] = useState<{ id: string | undefined } | null>(null);
  if (newLine === null && messages.length > 0 && !loading)
    setNewLine({ id: firstUnreadId(messages) });
  // One page at a time: the next is asked for once the last one asked for is on screen.
  const askedAt = useRef(0);
  const shownCount = loading ? 0 : messages.length;
  const askEarlier = () => {
    if (earlier <= 0 || shownCount === 0 || shownCount <= askedAt.current) return;
    askedAt.current = shownCount;
    onShowEarlier?.();
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const move = threadMove({
      opening: seen.current.lastId === undefined,
      newestChanged: lastId !== seen.current.lastId,
      newestMine: last?.senderId === userId,
      fromBottom: seen.current.fromBottom,
    });
    if (move === 'to-newest') {
      el.scrollTop = el.scrollHeight;
      tellBelow(false);
    } else {
      // What was on screen stays put.
      el.scrollTop = el.scrollHeight - el.clientHeight - seen.current.fromBottom;
      if (move === 'keep-and-tell') tellBelow(true);
    }
    seen.current = { lastId, fromBottom: el.scrollHeight - el.clientHeight - el.scrollTop };
    // A first page shorter than the window cannot be scrolled back: ask at once.
    if (el.scrollHeight <= el.clientHeight) askEarlier();
  });
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    seen.current.fromBottom = el.scrollHeight - el.clientHeight - el.scrollTop;
    if (seen.current.fromBottom <= AT_BOTTOM_PX) tellBelow(false);
    if (el.scrollTop < EARLIER_MARGIN) askEarlier();
  };
  const toNewest = () => {
    const el = scroller.current;
    el?.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
    tellBelow(false);
  };
  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      <div
        ref={scroller}
        data-testid="thread"
        onScroll={onScroll}
        className="min-h-0 flex-1 overflow-y-auto px-6 py-4"
        aria-live="polite"
      >
        {earlier > 0 && (
          <Button
            variant="row"
            size="none"
            onClick={onShowEarlier}
            className="mx-auto mb-3 block rounded px-2 py-1 text-xs text-bc-text-muted hover:bg-bc-surface-hover"
          >
            {t('messaging.earlierMessages', { count: earlier })}
          </Button>
        )}
        <GapMarks gaps={gaps} />
        {loading ??
          (messages.length === 0 && empty ? (
            empty
          ) : (
            <ul className="flex flex-col gap-3">
              {messages.map((m, i) => {
                const mine = m.senderId === userId;
                const place = places[i];
                const day = place?.day && (
                  <DayDivider key={`day-${m.id}`} as="li" day={place.day} />
                );
                const line = m.id === newLine?.id && <NewLine key={`new-${m.id}`} />;
                if (m.ended) return [day, line, <EndedNote key={m.id} m={m} />];
                return [
                  day,
                  line,
                  <Bubble
                    key={m.id}
                    m={m}
                    mine={mine}
                    name={mine ? null : nameOf(m.senderId)}
                    continues={!!place?.continues && !line}
                    seen={m.id === seenId}
                    onCancelled={onCancelled}
                  />,
                ];
              })}
            </ul>
          ))}
      </div>
      <Button
        ref={newBelow}
        hidden
        size="sm"
        onClick={toNewest}
        className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full shadow-md [&[hidden]]:hidden"
      >
        {t('messaging.newMessagesBelow')}
      </Button>
    </div>
  );
}

/** Where the messages the user had not read begin, as the thread opened. */
function NewLine() {
  return <Divider as="li" tone="accent" label={t('messaging.newLine')} />;
}

/**
 * The message field of one conversation. What is typed is that
 * conversation's draft (kept in the UI store across view changes and
 * restarts); a send that queued nothing gives its text back to the
 * conversation it was meant for, whichever is open by then.
 */
export function ThreadInput({
  conversation,
  onSend,
  disabled = false,
  mentionables,
}: {
  conversation: string;
  onSend(text: string): Promise<void>;
  disabled?: boolean;
  /** Who "@" offers (team chats); none: no picker. */
  mentionables?: readonly AccountMember[];
}) {
  const text = useUiStore((s) => s.drafts[conversation] ?? '');
  const setText = (value: string) => useUiStore.getState().setDraft(conversation, value);
  const field = useRef<HTMLTextAreaElement>(null);
  // The "@…" being typed and the member the picker points at.
  const [typing, setTyping] = useState<{ at: MentionQuery; pick: number } | null>(null);
  const offered =
    typing && mentionables
      ? matchMembers(mentionables, typing.at.query, new Set())
          .filter((m) => mentionOf(m))
          .slice(0, MENTION_CHOICES)
      : [];
  const follow = (value: string, caret: number) => {
    const at = mentionables?.length ? mentionAt(value, caret) : null;
    setTyping(at ? { at, pick: 0 } : null);
  };
  const choose = (member: AccountMember) => {
    const mention = mentionOf(member);
    if (!typing || !mention) return;
    const done = insertMention(text, typing.at, mention);
    setText(done.text);
    setTyping(null);
    requestAnimationFrame(() => field.current?.setSelectionRange(done.caret, done.caret));
  };
  const [failure, setFailure] = useState<{ conversation: string; message: string } | null>(null);
  const error = failure?.conversation === conversation ? failure.message : null;
  const send = () => {
    const trimmed = text.trim();
    if (!trimmed || disabled) return;
    const to = conversation;
    useUiStore.getState().setDraft(to, '');
    setFailure(null);
    onSend(trimmed).catch((e: unknown) => {
      // Nothing was queued: the text goes back to its own conversation.
      useUiStore.getState().giveBackDraft(to, text);
      setFailure({ conversation: to, message: errorText(e) });
    });
  };
  return (
    <div className="border-t border-bc-border p-3">
      {error && (
        <p role="alert" className="mb-2 text-sm text-bc-danger">
          {error}
        </p>
      )}
      {offered.length > 0 && typing && (
        <ul
          role="listbox"
          aria-label={t('messaging.mentionSomeone')}
          className="mb-2 flex flex-col rounded-md border border-bc-border bg-bc-surface py-1 shadow-md"
        >
          {offered.map((m, i) => (
            <li key={m.userId} role="option" aria-selected={i === typing.pick}>
              <Button
                variant="row"
                size="none"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => choose(m)}
                className={`flex w-full items-baseline gap-2 px-3 py-1 text-left text-sm ${
                  i === typing.pick ? 'bg-bc-accent-light' : 'hover:bg-bc-surface-hover'
                }`}
              >
                <span className="truncate">{m.name.trim() || m.email}</span>
                <span className="truncate text-xs text-bc-text-muted">{mentionOf(m)}</span>
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="flex items-end gap-2">
        <TextArea
          bare
          ref={field}
          aria-label={t('messaging.message')}
          rows={1}
          value={text}
          placeholder={t('messaging.typeAMessage')}
          onChange={(e) => {
            setText(e.target.value);
            follow(e.target.value, e.target.selectionStart);
          }}
          onSelect={(e) => follow(e.currentTarget.value, e.currentTarget.selectionStart)}
          onBlur={() => setTyping(null)}
          onKeyDown={(e) => {
            if (typing && offered.length) {
              const move = (by: number) =>
                setTyping({
                  ...typing,
                  pick: (typing.pick + by + offered.length) % offered.length,
                });
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                move(e.key === 'ArrowDown' ? 1 : -1);
                return;
              }
              if ((e.key === 'Enter' || e.key === 'Tab') && !e.nativeEvent.isComposing) {
                e.preventDefault();
                choose(offered[typing.pick] ?? offered[0]!);
                return;
              }
              if (e.key === 'Escape') {
                e.preventDefault();
                setTyping(null);
                return;
              }
            }
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
          className="max-h-40 min-h-[36px] flex-1 resize-none rounded-lg border border-bc-border bg-bc-surface px-3 py-2 text-base outline-none focus:border-bc-accent"
        />
        <Button aria-label={t('messaging.send')} disabled={!text.trim() || disabled} onClick={send}>
          <Send size={14} aria-hidden />
        </Button>
      </div>
    </div>
  );
}
