// The parts of a conversation's message beyond its text: the quote of the
// message it replies to, its files (images shown once fetched, every file
// downloadable), its reactions, the actions on hover (reply, react, edit,
// delete) and the editor an edit opens.

import { CornerUpLeft, Download, FileText, Pencil, SmilePlus, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';

import { isImage, type MessageFile } from '../data/messaging/files';
import { REACTIONS, type ReactionCount } from '../data/messaging/reactions';
import { formatSize } from '../lib/format';
import { Button, IconButton } from '../ui/Button';
import { TextArea } from '../ui/Field';
import { t } from '../ui/i18n';
import { Popover } from '../ui/Popover';

/** What a message's controls do; absent in read-only lists. */
export interface MessageActions {
  onReply(messageId: string): void;
  onEdit(messageId: string, text: string): Promise<void>;
  onDelete(messageId: string): void;
  onReact(messageId: string, emoji: string): void;
  onDownload(file: MessageFile): void;
  /** An image file as a URL the page may show (fetched, decrypted). */
  imageUrl(file: MessageFile): Promise<string>;
  /** Who is behind a user id, for reactions and quotes. */
  nameOf(userId: string | null): string;
}

const QUOTE_LENGTH = 80;

export function Quote({
  quote,
  name,
  onJump,
}: {
  quote: { id: string; text: string | null; deleted?: boolean };
  name: string;
  onJump(id: string): void;
}) {
  const text = quote.deleted
    ? t('messaging.messageDeleted')
    : (quote.text ?? t('messaging.quotedUnavailable'));
  return (
    <Button
      variant="row"
      size="none"
      data-quote={quote.id}
      onClick={() => onJump(quote.id)}
      className="mb-0.5 flex max-w-full flex-col items-start rounded-md border-l-2 border-bc-accent bg-bc-surface-alt/60 px-2 py-1 text-left text-xs"
    >
      <span className="flex items-center gap-1 font-medium text-bc-text-muted">
        <CornerUpLeft size={11} aria-hidden /> {name}
      </span>
      <span className="line-clamp-2 break-words text-bc-text">
        {text.length > QUOTE_LENGTH ? `${text.slice(0, QUOTE_LENGTH)}…` : text}
      </span>
    </Button>
  );
}

function ImagePreview({
  file,
  load,
}: {
  file: MessageFile;
  load(f: MessageFile): Promise<string>;
}) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    load(file).then(
      (u) => live && setUrl(u),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [file, load]);
  if (failed) return null;
  return url ? (
    <img
      src={url}
      alt={file.name}
      data-image={file.path}
      className="max-h-60 max-w-full self-start rounded-md border border-bc-border object-contain"
    />
  ) : (
    <div className="h-24 w-40 animate-pulse rounded-md bg-bc-surface-alt" />
  );
}

export function Files({
  files,
  actions,
}: {
  files: readonly MessageFile[];
  actions?: MessageActions;
}) {
  return (
    <ul className="mt-1 flex flex-col gap-1.5">
      {files.map((f) => (
        <li key={f.path} data-file={f.name} className="flex flex-col gap-1">
          {isImage(f) && actions && <ImagePreview file={f} load={actions.imageUrl} />}
          <div className="flex items-center gap-2 rounded-md border border-bc-border bg-bc-surface px-2 py-1 text-sm text-bc-text">
            <FileText size={14} aria-hidden className="shrink-0 text-bc-text-muted" />
            <span className="min-w-0 flex-1 truncate">{f.name}</span>
            <span className="shrink-0 text-xs text-bc-text-muted">{formatSize(f.size)}</span>
            {actions && (
              <IconButton
                icon={Download}
                iconSize={13}
                size="xs"
                label={t('messaging.downloadFile', { name: f.name })}
                onClick={() => actions.onDownload(f)}
              />
            )}
          </div>
        </li>
      ))}
    </ul>
  );
}

export function Reactions({
  messageId,
  reactions,
  actions,
}: {
  messageId: string;
  reactions: readonly ReactionCount[];
  actions?: MessageActions;
}) {
  if (!reactions.length) return null;
  return (
    <div className="flex flex-wrap gap-1" data-reactions="">
      {reactions.map((r) => (
        <Button
          key={r.emoji}
          variant="row"
          size="none"
          aria-pressed={r.mine}
          data-reaction={r.emoji}
          title={r.userIds.map((id) => actions?.nameOf(id) ?? id).join(', ')}
          onClick={() => actions?.onReact(messageId, r.emoji)}
          className={`rounded-full border px-1.5 py-px text-xs ${
            r.mine
              ? 'border-bc-accent bg-bc-accent-light text-bc-accent'
              : 'border-bc-border bg-bc-surface text-bc-text hover:bg-bc-surface-hover'
          }`}
        >
          {r.emoji} {r.userIds.length}
        </Button>
      ))}
    </div>
  );
}

function ReactPicker({
  onPick,
  onOpenChange,
}: {
  onPick(emoji: string): void;
  onOpenChange?(open: boolean): void;
}) {
  const [open, setOpenState] = useState(false);
  const setOpen = (next: boolean) => {
    setOpenState(next);
    onOpenChange?.(next);
  };
  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      width={220}
      label={t('messaging.react')}
      trigger={<IconButton icon={SmilePlus} iconSize={13} size="xs" label={t('messaging.react')} />}
    >
      <div className="flex justify-between" role="group" aria-label={t('messaging.react')}>
        {REACTIONS.map((emoji) => (
          <Button
            key={emoji}
            variant="row"
            size="none"
            aria-label={t('messaging.reactWith', { emoji })}
            onClick={() => {
              setOpen(false);
              onPick(emoji);
            }}
            className="rounded px-1 text-lg hover:bg-bc-surface-hover"
          >
            {emoji}
          </Button>
        ))}
      </div>
    </Popover>
  );
}

/** The controls shown over a message on hover or focus. */
export function MessageTools({
  messageId,
  mine,
  actions,
  onStartEdit,
  onPicking,
}: {
  messageId: string;
  mine: boolean;
  actions: MessageActions;
  onStartEdit(): void;
  /** The reaction picker opened or closed. */
  onPicking?(open: boolean): void;
}) {
  return (
    <div
      data-message-tools=""
      className="flex items-center gap-0.5 rounded-md border border-bc-border bg-bc-surface px-0.5 shadow-sm"
    >
      <IconButton
        icon={CornerUpLeft}
        iconSize={13}
        size="xs"
        label={t('messaging.reply')}
        onClick={() => actions.onReply(messageId)}
      />
      <ReactPicker onPick={(emoji) => actions.onReact(messageId, emoji)} onOpenChange={onPicking} />
      {mine && (
        <>
          <IconButton
            icon={Pencil}
            iconSize={13}
            size="xs"
            label={t('messaging.editMessage')}
            onClick={onStartEdit}
          />
          <IconButton
            icon={Trash2}
            iconSize={13}
            size="xs"
            label={t('messaging.deleteMessage')}
            onClick={() => actions.onDelete(messageId)}
          />
        </>
      )}
    </div>
  );
}

/** Editing a sent message: Enter saves, Esc (or Cancel) leaves it as it was. */
export function MessageEditor({
  initial,
  onSave,
  onCancel,
}: {
  initial: string;
  onSave(text: string): Promise<void>;
  onCancel(): void;
}) {
  const [text, setText] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = () => {
    if (!text.trim() || busy) return;
    if (text.trim() === initial.trim()) return onCancel();
    setBusy(true);
    setError(null);
    onSave(text).then(onCancel, (e: unknown) => {
      setBusy(false);
      setError(e instanceof Error ? e.message : String(e));
    });
  };
  return (
    <div className="flex w-full max-w-[75%] flex-col gap-1" data-message-editor="">
      <TextArea
        aria-label={t('messaging.editMessage')}
        autoFocus
        rows={2}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            save();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onCancel();
          }
        }}
      />
      {error && (
        <p role="alert" className="text-xs text-bc-danger">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-1.5">
        <Button size="sm" variant="ghost" onClick={onCancel}>
          {t('common.cancel')}
        </Button>
        <Button size="sm" disabled={!text.trim() || busy} onClick={save}>
          {t('common.save')}
        </Button>
      </div>
    </div>
  );
}
