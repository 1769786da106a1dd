// A conversation's messages and its input, shared by direct-message threads
// and team chats: the user's own on the right (paler while travelling, with
// the delivery mark under them), other people's on the left with their name
// when the conversation has several people, mentions of the user marked by
// an accent bar, gap marks first; the input sends on Enter.

import { CornerUpLeft, Paperclip, Send, X } from 'lucide-react';
import { useVirtualizer } from '@tanstack/react-virtual';
import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';

import { DeliveryMark, OwnBubble } from '../outbox/DeliveryMark';
import type { GapEntry } from '../outbox/model';
import { useNow } from '../lib/useNow';
import { e2ee, PlainIntoEncryptedError } from '../crypto';
import { errorText } from '../lib/errors';
import { formatTime } from '../lib/format';
import { useUiStore } from '../state/uiStore';
import { threadLayout } from './layout';
import {
  Files,
  MessageEditor,
  MessageTools,
  Quote,
  Reactions,
  type MessageActions,
} from './MessageParts';
import { insertMention, mentionAt, mentionOf, type MentionQuery } from './mentions';
import { AT_BOTTOM_PX, firstUnreadId, threadMove } from './scroll';
import { Button, IconButton } from '../ui/Button';
import type { AccountMember } from '../data/accounts';
import { gapText, matchMembers } from '../data/messaging/model';
import { filesCaption, type MessageFile } from '../data/messaging/files';
import type { ReactionCount } from '../data/messaging/reactions';
import { DayDivider, Divider } from '../ui/Divider';
import { FileInput, TextArea } from '../ui/Field';
import { t } from '../ui/i18n';
import { markTerms } from '../ui/highlight';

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
  /** Its sender changed it after sending. */
  edited?: boolean;
  /** Its signature does not check out: it may not come from the sender shown. */
  unverified?: boolean;
  /** Its sender deleted it: its place shows "Message deleted". */
  deleted?: boolean;
  /** The message it replies to (its text null when it is not loaded, or gone). */
  quote?: { id: string; senderId: string | null; text: string | null; deleted?: boolean };
  files?: MessageFile[];
  reactions?: ReactionCount[];
}

/** How much of an unsent message's text its note quotes. */
const NOTE_QUOTE = 60;

function EndedNote({ m, row }: { m: ThreadMessage; row: RowPlace }) {
  const quote = m.text.length > NOTE_QUOTE ? `${m.text.slice(0, NOTE_QUOTE)}…` : m.text;
  return (
    <li
      {...row.props}
      role="note"
      data-note={m.id}
      className={`px-2 text-center text-xs text-bc-text-muted ${row.space}`}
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

/** How long the words of a search hit stay marked in it. */
const TERMS_MARKED_MS = 8000;

const BUBBLE = 'px-3.5 py-2 text-base leading-relaxed break-words whitespace-pre-wrap';

/** Where the list draws a row: its measured place, and the room above it. */
export interface RowPlace {
  props: {
    'data-index': number;
    ref: (el: HTMLLIElement | null) => void;
    style: CSSProperties;
  };
  space: string;
}

/** A row of the thread's list: a day line, the "New" line, a note, or a message. */
export type ThreadRow =
  | { kind: 'day'; key: string; day: string }
  | { kind: 'new'; key: string }
  | { kind: 'note'; key: string; m: ThreadMessage }
  | { kind: 'message'; key: string; m: ThreadMessage; continues: boolean };

/** The list's rows: each message, under its day's line and the "New" line where they begin. */
export function threadRows(
  messages: readonly ThreadMessage[],
  places: ReturnType<typeof threadLayout>,
  newLineId: string | undefined,
): ThreadRow[] {
  const rows: ThreadRow[] = [];
  messages.forEach((m, i) => {
    const place = places[i];
    if (place?.day) rows.push({ kind: 'day', key: `day-${m.id}`, day: place.day });
    const line = m.id === newLineId;
    if (line) rows.push({ kind: 'new', key: `new-${m.id}` });
    if (m.ended) rows.push({ kind: 'note', key: m.id, m });
    else rows.push({ kind: 'message', key: m.id, m, continues: !!place?.continues && !line });
  });
  return rows;
}

/** A message's height before it is measured. */
const ESTIMATED_ROW = 56;

function Bubble({
  m,
  mine,
  name,
  continues,
  seen = false,
  onCancelled,
  actions,
  onJump,
  row,
  marked = false,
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
  actions?: MessageActions;
  onJump(id: string): void;
  /** Where the list draws the row (its place, and how it is measured). */
  row: RowPlace;
  /** Brought into view from a quote: marked for a moment. */
  marked?: boolean;
}) {
  const [editing, setEditing] = useState(false);
  // The controls are drawn only for the message under the pointer or the
  // focus (a long thread would otherwise hold a set for every message), and
  // stay while its reaction picker is open.
  const [pointed, setPointed] = useState(false);
  const [focused, setFocused] = useState(false);
  const [picking, setPicking] = useState(false);
  const travelling = !!m.outboxId;
  // A message of files alone is stored with their names as its text: the files show instead.
  const text = m.files?.length && m.text === filesCaption(m.files) ? '' : m.text;
  const time = (
    <time dateTime={m.createdAt} className="shrink-0 pb-1 text-2xs text-bc-text-muted tabular-nums">
      {formatTime(m.createdAt)}
      {m.edited && <span data-edited=""> · {t('messaging.edited')}</span>}
      {m.unverified && (
        <span
          data-unverified=""
          title={t('protection.unverifiedSenderHint')}
          className="ml-1 rounded bg-bc-danger-light px-1 font-medium text-bc-danger"
        >
          {t('protection.unverifiedSender')}
        </span>
      )}
    </time>
  );
  const body = m.deleted ? (
    <span data-deleted="" className="text-bc-text-muted italic">
      {t('messaging.messageDeleted')}
    </span>
  ) : (
    <>
      {text}
      {m.files?.length ? <Files files={m.files} actions={actions} /> : null}
    </>
  );
  const offered = !!actions && !travelling && !m.deleted && !editing;
  const tools = offered && (pointed || focused || picking) && (
    <MessageTools
      messageId={m.id}
      mine={mine}
      actions={actions}
      onStartEdit={() => setEditing(true)}
      onPicking={setPicking}
    />
  );
  return (
    <li
      {...row.props}
      data-message-id={m.id}
      data-mine={mine ? '' : undefined}
      data-mention={m.mentionsMe ? '' : undefined}
      data-marked={marked ? '' : undefined}
      // Focusable where it has controls, so the keyboard reaches them too.
      tabIndex={offered ? 0 : undefined}
      onMouseEnter={() => setPointed(true)}
      onMouseLeave={() => setPointed(false)}
      onFocus={() => setFocused(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget)) setFocused(false);
      }}
      className={`group flex flex-col gap-0.5 outline-none ${mine ? 'items-end' : 'items-start'} ${
        m.mentionsMe ? 'border-l-[3px] border-bc-accent pl-2' : ''
      } ${row.space} data-[marked]:rounded-md data-[marked]:bg-bc-accent-light/50`}
    >
      {name && !continues && (
        <span data-name className="px-1 text-xs font-medium text-bc-text-muted">
          {name}
        </span>
      )}
      {m.quote && (
        <div className={`flex max-w-[75%] ${mine ? 'justify-end' : ''}`}>
          <Quote quote={m.quote} name={actions?.nameOf(m.quote.senderId) ?? ''} onJump={onJump} />
        </div>
      )}
      {editing && actions ? (
        <MessageEditor
          initial={m.text}
          onSave={(next) => actions.onEdit(m.id, next)}
          onCancel={() => setEditing(false)}
        />
      ) : (
        <div
          className={`relative flex max-w-[75%] items-end gap-1.5 ${mine ? 'flex-row-reverse' : ''}`}
        >
          {m.deleted ? (
            <div
              data-bubble
              className={`${BUBBLE} min-w-0 rounded-2xl border border-dashed border-bc-border`}
            >
              {body}
            </div>
          ) : mine ? (
            <OwnBubble
              outboxId={m.outboxId ?? null}
              data-bubble
              className={`${BUBBLE} min-w-0 rounded-[16px_16px_4px_16px]`}
            >
              {body}
            </OwnBubble>
          ) : (
            <div
              data-bubble
              className={`${BUBBLE} min-w-0 rounded-[16px_16px_16px_4px] bg-bc-surface-alt text-bc-text`}
            >
              {body}
            </div>
          )}
          {time}
          {tools && (
            // Over the bubble's top edge: the controls take no room in the line.
            <div className={`absolute -top-4 z-10 ${mine ? 'left-0' : 'right-0'}`}>{tools}</div>
          )}
        </div>
      )}
      {m.reactions?.length ? (
        <Reactions messageId={m.id} reactions={m.reactions} actions={actions} />
      ) : null}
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
  actions,
  focus = null,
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
  /** What the messages' controls do (none: no controls). */
  actions?: MessageActions;
  /**
   * A message to bring into view and mark (a search hit), with the words
   * found in it; `done` once it is shown, or once it is not to be found.
   */
  focus?: { id: string; terms?: readonly string[]; done(): void } | null;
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
  const list = useRef<HTMLUListElement>(null);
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
  // Only the rows in and near view are in the page: a long thread costs what its screen shows.
  const rows = useMemo(
    () => threadRows(messages, places, newLine?.id),
    [messages, places, newLine?.id],
  );
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW,
    overscan: 10,
    getItemKey: (i) => rows[i]!.key,
    scrollMargin: list.current?.offsetTop ?? 0,
    // Opening shows the end: the first render draws the last rows.
    initialRect: { width: 0, height: window.innerHeight },
    initialOffset: () => Math.max(0, rows.length * ESTIMATED_ROW - window.innerHeight),
  });
  // The thread keeps what is on screen in place itself (from the bottom).
  virtual.shouldAdjustScrollPositionOnItemSizeChange = () => false;
  const [marked, setMarked] = useState<string | null>(null);
  useEffect(() => {
    if (!marked) return;
    const timer = setTimeout(() => setMarked(null), 2000);
    return () => clearTimeout(timer);
  }, [marked]);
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
  // A quote's message is brought into view and marked for a moment (one
  // not loaded yet asks for the earlier page).
  const jump = (id: string) => {
    const index = rows.findIndex((r) => r.kind === 'message' && r.m.id === id);
    if (index < 0) {
      onShowEarlier?.();
      return;
    }
    virtual.scrollToIndex(index, { align: 'center' });
    // The move is the reader's own: what is on screen now stays.
    const el = scroller.current;
    if (el) seen.current.fromBottom = el.scrollHeight - el.clientHeight - el.scrollTop;
    setMarked(id);
  };
  // A search hit: older pages are asked for until it is among the rows.
  const [markedTerms, setMarkedTerms] = useState<{ id: string; terms: readonly string[] } | null>(
    null,
  );
  useEffect(() => {
    if (!focus || loading) return;
    const found = rows.some((r) => r.kind === 'message' && r.m.id === focus.id);
    if (!found) {
      if (earlier > 0) onShowEarlier?.();
      else focus.done();
      return;
    }
    jump(focus.id);
    if (focus.terms?.length) setMarkedTerms({ id: focus.id, terms: focus.terms });
    focus.done();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focus, rows, loading, earlier]);
  useEffect(() => {
    if (!markedTerms) return;
    let unmark = () => undefined as void;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        const el = scroller.current?.querySelector(
          `[data-message-id="${CSS.escape(markedTerms.id)}"]`,
        );
        if (el) unmark = markTerms(el, markedTerms.terms);
      });
    });
    const timer = setTimeout(() => setMarkedTerms(null), TERMS_MARKED_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      unmark();
    };
  }, [markedTerms]);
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
            <ul
              ref={list}
              style={{ height: virtual.getTotalSize(), position: 'relative' }}
              className="w-full"
            >
              {virtual.getVirtualItems().map((item) => {
                const r = rows[item.index]!;
                const row: RowPlace = {
                  props: {
                    'data-index': item.index,
                    ref: virtual.measureElement,
                    style: {
                      position: 'absolute',
                      top: 0,
                      left: 0,
                      width: '100%',
                      transform: `translateY(${item.start - virtual.options.scrollMargin}px)`,
                    },
                  },
                  space:
                    item.index === 0 ? '' : r.kind === 'message' && r.continues ? 'pt-1' : 'pt-3',
                };
                if (r.kind === 'day')
                  return (
                    <li key={r.key} {...row.props} className={row.space}>
                      <DayDivider day={r.day} />
                    </li>
                  );
                if (r.kind === 'new')
                  return (
                    <li key={r.key} {...row.props} className={row.space}>
                      <NewLine />
                    </li>
                  );
                if (r.kind === 'note') return <EndedNote key={r.key} m={r.m} row={row} />;
                const mine = r.m.senderId === userId;
                return (
                  <Bubble
                    key={r.key}
                    m={r.m}
                    mine={mine}
                    name={mine ? null : nameOf(r.m.senderId)}
                    continues={r.continues}
                    seen={r.m.id === seenId}
                    onCancelled={onCancelled}
                    actions={actions}
                    onJump={jump}
                    row={row}
                    marked={marked === r.m.id}
                  />
                );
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
  reply = null,
  onCancelReply,
  onTyping,
  onStopped,
  canAttach = false,
}: {
  conversation: string;
  /** Sends the text (and the files attached); rejects when nothing was queued. */
  onSend(text: string, files: File[]): Promise<void>;
  disabled?: boolean;
  /** Who "@" offers (team chats); none: no picker. */
  mentionables?: readonly AccountMember[];
  /** The message being replied to, shown over the field. */
  reply?: { name: string; text: string } | null;
  onCancelReply?(): void;
  /** Told as the user types, and when the field is emptied or the message sent. */
  onTyping?(): void;
  onStopped?(): void;
  canAttach?: boolean;
}) {
  const text = useUiStore((s) => s.drafts[conversation] ?? '');
  const setText = (value: string) => {
    useUiStore.getState().setDraft(conversation, value);
    if (value.trim()) onTyping?.();
    else onStopped?.();
  };
  // Files attached to the message being written, per conversation.
  const [attached, setAttached] = useState<{ conversation: string; files: File[] }>({
    conversation,
    files: [],
  });
  const files = attached.conversation === conversation ? attached.files : [];
  const picker = useRef<HTMLInputElement>(null);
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
  const [failure, setFailure] = useState<{
    conversation: string;
    message: string;
    /** Set when the text would go plain into an encrypted conversation. */
    plainPlace?: string;
  } | null>(null);
  const error = failure?.conversation === conversation ? failure.message : null;
  const plainPlace = failure?.conversation === conversation ? failure.plainPlace : undefined;
  const send = () => {
    const trimmed = text.trim();
    if ((!trimmed && !files.length) || disabled) return;
    const to = conversation;
    const sending = files;
    useUiStore.getState().setDraft(to, '');
    setAttached({ conversation: to, files: [] });
    onStopped?.();
    setFailure(null);
    onSend(trimmed, sending).catch((e: unknown) => {
      // Nothing was queued: the text (and the files) go back to their own conversation.
      if (text) useUiStore.getState().giveBackDraft(to, text);
      setAttached((a) => (a.conversation === to ? { conversation: to, files: sending } : a));
      setFailure({
        conversation: to,
        message: errorText(e),
        plainPlace: e instanceof PlainIntoEncryptedError ? e.place : undefined,
      });
    });
  };
  // The sender confirmed: this conversation takes plain text for the session.
  const sendPlain = () => {
    if (!plainPlace) return;
    e2ee.acceptPlain(plainPlace);
    send();
  };
  return (
    <div className="border-t border-bc-border p-3">
      {error && (
        <div
          role="alert"
          data-send-error=""
          className="mb-2 flex items-center gap-2 text-sm text-bc-danger"
        >
          <span className="flex-1">{error}</span>
          {plainPlace && (
            <>
              <Button size="sm" variant="danger-outline" onClick={sendPlain}>
                {t('messaging.sendPlain')}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setFailure(null)}>
                {t('common.cancel')}
              </Button>
            </>
          )}
        </div>
      )}
      {reply && (
        <div
          data-replying=""
          className="mb-2 flex items-center gap-2 rounded-md border-l-2 border-bc-accent bg-bc-surface-alt px-2 py-1 text-xs"
        >
          <CornerUpLeft size={12} aria-hidden className="shrink-0 text-bc-text-muted" />
          <span className="min-w-0 flex-1 truncate">
            {t('messaging.replyingTo', { name: reply.name })}{' '}
            <span className="text-bc-text-muted">{reply.text}</span>
          </span>
          <IconButton
            icon={X}
            iconSize={12}
            size="xs"
            label={t('messaging.cancelReply')}
            onClick={onCancelReply}
          />
        </div>
      )}
      {files.length > 0 && (
        <ul className="mb-2 flex flex-wrap gap-1.5" aria-label={t('messaging.attachedFiles')}>
          {files.map((f, i) => (
            <li
              key={`${f.name}-${i}`}
              className="flex items-center gap-1 rounded-md border border-bc-border bg-bc-surface px-2 py-0.5 text-xs"
            >
              <Paperclip size={11} aria-hidden />
              <span className="max-w-40 truncate">{f.name}</span>
              <IconButton
                icon={X}
                iconSize={11}
                size="xs"
                label={t('messaging.removeFile', { name: f.name })}
                onClick={() =>
                  setAttached({ conversation, files: files.filter((_, j) => j !== i) })
                }
              />
            </li>
          ))}
        </ul>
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
        {canAttach && (
          <>
            <FileInput
              ref={picker}
              multiple
              aria-label={t('messaging.attachFile')}
              onChange={(e) => {
                const chosen = [...(e.target.files ?? [])];
                e.target.value = '';
                if (chosen.length) setAttached({ conversation, files: [...files, ...chosen] });
              }}
            />
            <IconButton
              icon={Paperclip}
              iconSize={15}
              label={t('messaging.attachFile')}
              disabled={disabled}
              onClick={() => picker.current?.click()}
            />
          </>
        )}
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
        <Button
          aria-label={t('messaging.send')}
          disabled={(!text.trim() && !files.length) || disabled}
          onClick={send}
        >
          <Send size={14} aria-hidden />
        </Button>
      </div>
    </div>
  );
}
