// The open chat's messages: questions on the right as plain text, answers on
// the left as Markdown, each with its hover actions (copy, pin, fork, edit,
// regenerate), the editor, travelling questions with their delivery marks,
// the answer being streamed, the tool calls made in the chat and a line at
// the start of each day. Long chats are virtualised: only the rows in view
// (and a few around) are in the page.

import { useVirtualizer } from '@tanstack/react-virtual';
import {
  ArrowDown,
  Copy,
  FileText,
  GitBranch,
  Image,
  Pencil,
  Pin,
  RefreshCw,
  RotateCcw,
  Sparkles,
} from 'lucide-react';
import {
  Fragment,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from 'react';

import { AssistantToolCard } from '../mcp/AssistantToolCard';
import { ToolCallCard } from '../mcp/ToolCallCard';
import { answerPieces, type AssistantToolCall } from '../services/toolCalls';
import { DeliveryMark, OwnBubble } from '../outbox/DeliveryMark';
import { markTerms } from '../ui/highlight';
import { Markdown, prepareMarkdown } from '../ui/Markdown';
import { CodeCopier } from '../ui/CodeBlock';
import { Button } from '../ui/Button';
import { markdownBlockSpans, markdownBlocks } from './blocks';
import type { LiveText, Prepare } from './display';
import {
  isAtEnd,
  isMine,
  lastTurnId,
  rowText,
  scrollMove,
  type ChatListRow,
  type TurnRow,
} from './rows';
import type { TurnVersions } from './versions';
import { splitQuestion, type AttachedFile } from './attachments';
import { DayDivider } from '../ui/Divider';
import { TextArea } from '../ui/Field';
import { openLink } from '../lib/links';
import { formatTime } from '../lib/format';
import { t } from '../ui/i18n';
import { useBriefly } from '../ui/useBriefly';

/** Answers this long are drawn block by block, as while they streamed. */
const LONG_ANSWER = 16_384;

/**
 * Blocks are drawn in groups of this many. A group whose blocks have not
 * changed is skipped by React and laid out by the page as one box, so each
 * frame of a growing answer costs about the same however long it has grown
 * (a flat list of blocks is re-positioned block by block on every frame).
 */
const BLOCK_GROUP = 16;

interface GroupProps {
  blocks: string[];
  /** The streaming answer's last group: its last block carries the cursor. */
  caret: boolean;
}

function sameBlocks(a: GroupProps, b: GroupProps) {
  return (
    a.caret === b.caret &&
    a.blocks.length === b.blocks.length &&
    a.blocks.every((block, i) => block === b.blocks[i])
  );
}

const BlockGroup = memo(function BlockGroup({ blocks, caret }: GroupProps) {
  return (
    <div className="bc-answer-group">
      {blocks.map((block, i) => (
        // Each block is laid out on its own and skipped while out of view.
        <Markdown
          onOpenLink={openLink}
          key={i}
          text={block}
          className={
            caret && i === blocks.length - 1 ? 'bc-answer-block bc-caret' : 'bc-answer-block'
          }
        />
      ))}
    </div>
  );
}, sameBlocks);

/**
 * An answer's Markdown. While it streams (and when it is long) each block is
 * its own memoised part, so a growing answer redraws only its last block and
 * the stored answer reuses what the stream drew.
 */
const AnswerText = memo(function AnswerText({
  text,
  streaming,
}: {
  text: string;
  streaming: boolean;
}) {
  if (!streaming && text.length < LONG_ANSWER)
    return <Markdown onOpenLink={openLink} text={text} />;
  const blocks = markdownBlocks(text);
  const groups: string[][] = [];
  for (let i = 0; i < blocks.length; i += BLOCK_GROUP)
    groups.push(blocks.slice(i, i + BLOCK_GROUP));
  return (
    <>
      {groups.map((group, i) => (
        <BlockGroup key={i} blocks={group} caret={streaming && i === groups.length - 1} />
      ))}
    </>
  );
});

/** An answer that called tools: its text with each call's card where it was made. */
function AnswerWithTools({
  text,
  calls,
  streaming,
  onDecide,
}: {
  text: string;
  calls: readonly AssistantToolCall[];
  streaming: boolean;
  onDecide?(callId: string, send: boolean): void;
}) {
  const pieces = answerPieces(text, calls);
  return (
    <>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {piece.trim() && (
            <AnswerText text={piece.trim()} streaming={streaming && i === pieces.length - 1} />
          )}
          {calls[i] && <AssistantToolCard call={calls[i]} onDecide={onDecide} />}
        </Fragment>
      ))}
    </>
  );
}

/**
 * Renders ahead the blocks of a streaming answer that the next frame will
 * show, as `AnswerText` draws them: the complete ones (the last may still
 * grow), each once, as many as the time allows.
 */
export function createAnswerPreparer(): Prepare {
  // The answer as far as its prepared blocks go.
  let prepared = '';
  return (ahead, timeUp) => {
    // The same answer, not as far as what is prepared: all of it is ready.
    if (ahead.length <= prepared.length && prepared.startsWith(ahead)) return ahead.length;
    // A retry starts the answer again.
    if (!ahead.startsWith(prepared)) prepared = '';
    const spans = markdownBlockSpans(ahead);
    spans.pop();
    let next = spans.findIndex(([start]) => start >= prepared.length);
    if (next < 0) next = spans.length;
    while (next < spans.length && !timeUp()) {
      const [start, end] = spans[next++]!;
      prepareMarkdown(ahead.slice(start, end));
      prepared = ahead.slice(0, end);
    }
    // The last block, still growing, is drawn by the frame itself.
    return next < spans.length ? spans[next]![0] : ahead.length;
  };
}

/** What the hover actions do; keep the object stable so rows are not redrawn. */
export interface MessageActions {
  /** The user's answer to "Send this result to the model?" for a call of the streaming answer. */
  onDecideToolResult?(callId: string, send: boolean): void;
  onCopy(text: string): Promise<boolean>;
  onTogglePin(id: string): void;
  onFork(id: string): void;
  onEdit(id: string, text: string): void;
  onRegenerate(): void;
  /** Asks again a last question that has no answer (it failed). */
  onRetry(id: string): void;
  /** Shows another version of a turn (and what followed it). */
  onChooseVersion(id: string): void;
  onTravellingCancelled(id: string): void;
}

interface Props {
  rows: ChatListRow[];
  /** The text of the streaming row, as far as it is shown. */
  live: LiveText;
  pinned: ReadonlySet<string>;
  busy: boolean;
  actions: MessageActions;
  /** A message to bring into view and mark for a moment (a search hit). */
  focus?: { id: string; terms?: readonly string[]; done(): void } | null;
  /** Opens the editor on a question (↑ in an empty message field); a new object each time. */
  editRequest?: { id: string } | null;
}

/** How long a message brought into view stays marked. */
const MARKED_MS = 2500;
/** How long the words of a search hit stay marked in it. */
const TERMS_MARKED_MS = 8000;

function Action({
  title,
  onClick,
  active = false,
  children,
}: {
  title: string;
  onClick(): void;
  active?: boolean;
  children: ReactNode;
}) {
  return (
    <Button
      variant="row"
      size="none"
      title={title}
      aria-label={title}
      onClick={onClick}
      className={`rounded p-1 hover:bg-bc-surface-hover ${active ? 'text-bc-accent' : 'text-bc-text-muted hover:text-bc-text'}`}
    >
      {children}
    </Button>
  );
}

/** The files a question carried; "cut short" when only part of one went. */
function FileChips({ files }: { files: AttachedFile[] }) {
  return (
    <ul className="mt-1.5 flex flex-wrap gap-1" aria-label={t('chat.attachments')}>
      {files.map((f, i) => (
        <li
          key={i}
          data-attached={f.name}
          className="flex items-center gap-1 rounded-md bg-black/15 px-1.5 py-0.5 text-xs"
          title={f.truncated ? t('chat.fileCutShort') : undefined}
        >
          {f.image ? <Image size={12} aria-hidden /> : <FileText size={12} aria-hidden />}
          <span className="max-w-[16rem] truncate">{f.name}</span>
          {f.truncated && <span className="opacity-80">· {t('chat.cutShort')}</span>}
        </li>
      ))}
    </ul>
  );
}

/** "‹ 2 / 3 ›": moves between a turn's versions. */
function VersionNav({
  versions,
  busy,
  onChoose,
}: {
  versions: TurnVersions;
  busy: boolean;
  onChoose(id: string): void;
}) {
  const step = (id: string | null, label: string, glyph: string) => (
    <Button
      variant="row"
      size="none"
      title={label}
      aria-label={label}
      disabled={busy || !id}
      onClick={() => id && onChoose(id)}
      className="rounded px-1 text-bc-text-muted hover:bg-bc-surface-hover hover:text-bc-text disabled:opacity-40"
    >
      {glyph}
    </Button>
  );
  return (
    <span className="flex items-center gap-0.5 text-xs text-bc-text-muted" data-versions="">
      {step(versions.previous, t('chat.previousVersion'), '‹')}
      <span className="tabular-nums">
        {t('chat.versionPosition', { index: versions.index, count: versions.count })}
      </span>
      {step(versions.next, t('chat.nextVersion'), '›')}
    </span>
  );
}

function Editor({
  initial,
  onCancel,
  onRun,
}: {
  initial: string;
  onCancel(): void;
  onRun(text: string): void;
}) {
  const [text, setText] = useState(initial);
  return (
    <div className="flex w-full max-w-[75%] flex-col gap-2 self-end">
      <TextArea
        bare
        autoFocus
        aria-label={t('chat.editMessage')}
        value={text}
        onChange={(e) => setText(e.target.value)}
        className="min-h-[60px] w-full rounded-lg border border-bc-accent bg-bc-surface p-2 text-base outline-none"
      />
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="ghost" onClick={onCancel}>
          {t('common.cancel')}
        </Button>
        <Button size="sm" disabled={!text.trim()} onClick={() => onRun(text.trim())}>
          {t('chat.rerun')}
        </Button>
      </div>
    </div>
  );
}

const Bubble = memo(function Bubble({
  row,
  text,
  pinned,
  isLast,
  editing,
  busy,
  actions,
  onStartEdit,
  onStopEdit,
}: {
  row: TurnRow;
  /** What the row shows (for the streaming answer, the live text so far). */
  text: string;
  pinned: boolean;
  isLast: boolean;
  editing: boolean;
  busy: boolean;
  actions: MessageActions;
  onStartEdit(id: string | null): void;
  onStopEdit(): void;
}) {
  const [copied, showCopied] = useBriefly();
  const mine = isMine(row);
  const streaming = row.kind === 'streaming';
  // A question's files travel as blocks after its text: shown as chips.
  const asked = mine ? splitQuestion(text) : null;
  const own = asked?.question ?? text;
  if (editing) {
    return (
      <Editor
        initial={own}
        onCancel={onStopEdit}
        onRun={(edited) => {
          onStopEdit();
          // The edited question keeps the files it carried.
          actions.onEdit(row.id, edited + text.slice(own.length));
        }}
      />
    );
  }
  const pinMark = pinned && (
    <Pin
      size={11}
      aria-label={t('chat.pinned')}
      className="absolute -top-1.5 -right-1.5 rotate-45 text-bc-warning"
    />
  );
  const summarised = (row.kind === 'question' || row.kind === 'answer') && row.summarised;
  const summary = row.kind === 'answer' && row.summary;
  return (
    <div
      data-message-id={streaming ? undefined : row.id}
      data-streaming={streaming ? '' : undefined}
      data-summarised={summarised || undefined}
      data-summary={summary || undefined}
      title={summarised ? t('chat.summarisedHint') : undefined}
      aria-live={streaming ? 'polite' : undefined}
      data-role={streaming ? undefined : mine ? 'user' : 'assistant'}
      className={`group flex flex-col gap-1 ${mine ? 'items-end' : 'items-start'} ${summarised ? 'opacity-60' : ''}`}
    >
      {summary && (
        <span className="flex items-center gap-1 text-xs font-medium text-bc-accent">
          <Sparkles size={12} aria-hidden /> {t('chat.summaryLabel')}
        </span>
      )}
      {mine ? (
        <OwnBubble
          outboxId={row.kind === 'travelling' ? row.outboxId : null}
          className="relative max-w-[75%] rounded-[16px_16px_4px_16px] px-3.5 py-2 text-base leading-relaxed"
        >
          {pinMark}
          <p className="break-words whitespace-pre-wrap">{own}</p>
          {asked && asked.files.length > 0 && <FileChips files={asked.files} />}
        </OwnBubble>
      ) : (
        <div className="relative max-w-[75%] rounded-[16px_16px_16px_4px] bg-bc-surface-alt px-3.5 py-2 text-base leading-relaxed text-bc-text">
          {pinMark}
          {(row.kind === 'answer' || row.kind === 'streaming') && row.tools?.length ? (
            <AnswerWithTools
              text={text}
              calls={row.tools}
              streaming={streaming}
              onDecide={actions.onDecideToolResult}
            />
          ) : (
            <AnswerText text={text} streaming={streaming} />
          )}
        </div>
      )}
      {streaming ? null : row.kind === 'travelling' ? (
        <>
          <DeliveryMark
            outboxId={row.outboxId}
            onCancelled={() => actions.onTravellingCancelled(row.id)}
          />
          {row.note && (
            <p
              data-travelling-note=""
              className="max-w-[75%] text-right text-xs text-bc-text-muted"
            >
              {row.note}
            </p>
          )}
        </>
      ) : (
        <div className="flex items-center gap-0.5">
          {(row.kind === 'question' || row.kind === 'answer') && row.versions && (
            <VersionNav versions={row.versions} busy={busy} onChoose={actions.onChooseVersion} />
          )}
          {(row.kind === 'question' || row.kind === 'answer') && row.unverified && (
            <span
              data-unverified=""
              title={t('protection.unverifiedSenderHint')}
              className="rounded bg-bc-danger-light px-1 text-xs font-medium text-bc-danger"
            >
              {t('protection.unverifiedSender')}
            </span>
          )}
          {(row.kind === 'question' || row.kind === 'answer') && (row.at || row.by) && (
            <span
              data-turn-meta=""
              className="px-1 text-xs text-bc-text-muted opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100"
            >
              {[row.at && formatTime(row.at), row.by].filter(Boolean).join(' · ')}
            </span>
          )}
          <div className="flex gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
            <Action
              title={t('chat.copy')}
              active={copied}
              onClick={() => void actions.onCopy(own).then((ok) => ok && showCopied())}
            >
              <Copy size={13} aria-hidden />
            </Action>
            <Action
              title={t('chat.pin')}
              active={pinned}
              onClick={() => actions.onTogglePin(row.id)}
            >
              <Pin size={13} aria-hidden />
            </Action>
            <Action title={t('chat.fork')} onClick={() => actions.onFork(row.id)}>
              <GitBranch size={13} aria-hidden />
            </Action>
            {mine && !busy && (
              <Action title={t('common.edit')} onClick={() => onStartEdit(row.id)}>
                <Pencil size={13} aria-hidden />
              </Action>
            )}
            {isLast && row.kind === 'question' && !busy && (
              <Action title={t('chat.retry')} onClick={() => actions.onRetry(row.id)}>
                <RotateCcw size={13} aria-hidden />
              </Action>
            )}
            {isLast && row.kind === 'answer' && !busy && (
              <Action title={t('chat.regenerate')} onClick={actions.onRegenerate}>
                <RefreshCw size={13} aria-hidden />
              </Action>
            )}
          </div>
        </div>
      )}
    </div>
  );
});

/** Between sending and the answer's first word. */
function Thinking() {
  return (
    <div
      data-thinking=""
      role="status"
      className="flex w-fit items-center gap-2 rounded-[16px_16px_16px_4px] bg-bc-surface-alt px-3.5 py-2 text-base text-bc-text-muted"
    >
      <span className="bc-thinking-dots" aria-hidden>
        <span />
        <span />
        <span />
      </span>
      {t('chat.thinking')}
    </div>
  );
}

type RowProps = Omit<Parameters<typeof Bubble>[0], 'row' | 'text'>;

/** One row of the list, drawn by its kind. */
function ListRow({ row, text, ...rest }: { row: ChatListRow; text: string } & RowProps) {
  if (row.kind === 'day') return <DayDivider day={row.day} />;
  if (row.kind === 'tool') return <ToolCallCard call={row.call} />;
  if (row.kind === 'thinking') return <Thinking />;
  return <Bubble row={row} text={text} {...rest} />;
}

/**
 * A row drawn in the page's flow (one that arrived while the chat is open).
 * While its answer streams it alone re-renders as text arrives (once a
 * frame) and calls `onChange` after each change is in the page; once stored
 * the same row shows the stored text and keeps what the stream drew.
 */
function RecentRow({
  row,
  live,
  onChange,
  marked,
  ...rest
}: {
  row: ChatListRow;
  live: LiveText;
  onChange(): void;
  /** The class of a row brought into view as a search hit (empty otherwise). */
  marked: string;
} & RowProps) {
  const streaming = row.kind === 'streaming';
  const liveText = useSyncExternalStore(live.subscribe, streaming ? live.get : noText);
  useLayoutEffect(() => {
    if (streaming) onChange();
  }, [streaming, liveText, onChange]);
  return (
    <div className="w-full pb-4" data-row-id={row.id} data-marked={!!marked || undefined}>
      <div className={marked.trim() || undefined}>
        <ListRow row={row} text={streaming ? liveText : rowText(row)} {...rest} />
      </div>
    </div>
  );
}

const noText = () => '';
const ESTIMATED_ROW = 96;

/** One chat's messages; mounted afresh for each chat. */
export function MessageList({
  rows,
  live,
  pinned,
  busy,
  actions,
  focus = null,
  editRequest = null,
}: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [lastRequest, setLastRequest] = useState(editRequest);
  if (editRequest !== lastRequest) {
    setLastRequest(editRequest);
    if (editRequest) setEditing(editRequest.id);
  }
  // The rows there were on opening are virtualised; those that arrive while
  // the chat is open (questions, the answer being streamed) follow them in
  // the page's flow. A row that grows every frame is not measured by the
  // list, and the streamed answer, once stored, keeps what it drew.
  const [opened] = useState(() => rows.filter((r) => r.kind !== 'streaming').length);
  const split = Math.min(opened, rows.length);
  const virtual = useVirtualizer({
    count: split,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW,
    overscan: 8,
    // Opening shows the end: the first render draws the last rows, not the
    // first ones only to throw them away a moment later.
    initialRect: { width: 0, height: window.innerHeight },
    initialOffset: () => Math.max(0, split * ESTIMATED_ROW - window.innerHeight),
    getItemKey: (i) => rows[i]!.id,
  });
  // What the list looked like when it last followed the end (null: not drawn yet).
  const before = useRef<{ rows: number; streaming: boolean } | null>(null);
  const stopEditing = useCallback(() => setEditing(null), []);
  const streaming = rows.at(-1)?.kind === 'streaming';

  // Whether the user is at the end (the view follows only then), and the
  // button that brings them back.
  const atEnd = useRef(true);
  const lastTop = useRef(0);
  const [awayFromEnd, setAwayFromEnd] = useState(false);
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    // Reaching the end follows again; only moving up leaves it (a glide
    // down to the end passes through places short of it).
    if (isAtEnd(el)) atEnd.current = true;
    else if (el.scrollTop < lastTop.current) atEnd.current = false;
    lastTop.current = el.scrollTop;
    setAwayFromEnd(!atEnd.current);
  }, []);
  const jumpToEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    atEnd.current = true;
    setAwayFromEnd(false);
    el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, []);

  // Follows the end of the conversation (see scrollMove).
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const added = rows.slice(before.current?.rows ?? rows.length);
    const move = scrollMove({
      opening: before.current === null,
      rows: rows.length,
      rowsBefore: before.current?.rows ?? 0,
      streaming,
      streamingBefore: before.current?.streaming ?? false,
      atEnd: atEnd.current,
      ownQuestion: added.some((r) => r.kind === 'question' || r.kind === 'travelling'),
    });
    if (rows.length) before.current = { rows: rows.length, streaming };
    if (move !== 'none') atEnd.current = true;
    if (move === 'jump-to-last-row') {
      if (split) virtual.scrollToIndex(split - 1, { align: 'end' });
    } else if (move !== 'none') {
      el.scrollTo({ top: el.scrollHeight, behavior: move === 'to-end' ? 'auto' : 'smooth' });
    }
  }, [rows, split, streaming, virtual]);
  // A search hit: brought to the middle once it is among the rows (after
  // the opening's jump to the end), marked for a moment.
  const [marked, setMarked] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (!focus) return;
    const index = rows.findIndex((r) => r.id === focus.id);
    if (index < 0) return;
    if (index < split) virtual.scrollToIndex(index, { align: 'center' });
    else
      scroller.current
        ?.querySelector(`[data-row-id="${CSS.escape(focus.id)}"]`)
        ?.scrollIntoView({ block: 'center' });
    setMarked(focus.id);
    setMarkedTerms(focus.terms?.length ? { id: focus.id, terms: focus.terms } : null);
    focus.done();
  }, [focus, rows, split, virtual]);
  // The words found are marked in it once it is drawn (a row brought into
  // view by the list is drawn a frame later), for a while.
  const [markedTerms, setMarkedTerms] = useState<{ id: string; terms: readonly string[] } | null>(
    null,
  );
  useEffect(() => {
    if (!markedTerms) return;
    let unmark = () => undefined as void;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        const el = scroller.current?.querySelector(`[data-row-id="${CSS.escape(markedTerms.id)}"]`);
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
  useEffect(() => {
    if (!marked) return;
    const timer = setTimeout(() => setMarked(null), MARKED_MS);
    return () => clearTimeout(timer);
  }, [marked]);
  const markedClass = (id: string) =>
    id === marked ? ' -mx-2 rounded-lg bg-bc-accent-light px-2 py-1 transition-colors' : '';
  // While the answer grows, the end stays in view (for a user at the end).
  const follow = useCallback(() => {
    const el = scroller.current;
    if (el && atEnd.current) el.scrollTo({ top: el.scrollHeight, behavior: 'auto' });
  }, []);
  const lastTurn = lastTurnId(rows);
  const rowProps = (r: ChatListRow) => ({
    pinned: pinned.has(r.id),
    isLast: r.id === lastTurn,
    editing: editing === r.id,
    busy,
    actions,
    onStartEdit: setEditing,
    onStopEdit: stopEditing,
  });
  return (
    <CodeCopier.Provider value={actions.onCopy}>
      <div className="relative flex min-h-0 flex-1 flex-col">
        <div
          ref={scroller}
          onScroll={onScroll}
          className="min-h-0 flex-1 overflow-y-auto px-6 py-4"
          data-testid="messages"
        >
          <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
            {virtual.getVirtualItems().map((item) => {
              const r = rows[item.index]!;
              return (
                <div
                  key={item.key}
                  data-index={item.index}
                  data-row-id={r.id}
                  data-marked={r.id === marked || undefined}
                  ref={virtual.measureElement}
                  className="absolute top-0 left-0 w-full pb-4"
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  <div className={markedClass(r.id).trim() || undefined}>
                    <ListRow row={r} text={rowText(r)} {...rowProps(r)} />
                  </div>
                </div>
              );
            })}
          </div>
          {rows.slice(split).map((r) => (
            <RecentRow
              key={r.id}
              row={r}
              live={live}
              onChange={follow}
              marked={markedClass(r.id)}
              {...rowProps(r)}
            />
          ))}
        </div>
        {awayFromEnd && (
          <Button
            size="sm"
            variant="outline"
            onClick={jumpToEnd}
            className="absolute bottom-3 left-1/2 -translate-x-1/2 gap-1 rounded-full bg-bc-surface shadow-md"
          >
            <ArrowDown size={13} aria-hidden /> {t('chat.jumpToLatest')}
          </Button>
        )}
      </div>
    </CodeCopier.Provider>
  );
}
