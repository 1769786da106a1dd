// The open chat as it is drawn: its header (title, provider and model, token
// estimate, rate limit), the context and danger banners, the messages and
// the composer. Props only: useChatPane gathers what they show, so each
// state (streaming, queued, failed, unreadable, empty) is drawn from a
// fixture in the tests.

import { AlertTriangle, Download, Pin, Plug, ShieldAlert, Sparkles, Unplug } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import type { TenantProvider } from '../data/chats';
import { formatCount } from '../lib/format';
import { Badge } from '../ui/Badge';
import { Banner } from '../ui/Banner';
import { Button, IconButton } from '../ui/Button';
import { Select } from '../ui/Field';
import { t } from '../ui/i18n';
import { InlineEdit } from '../ui/InlineEdit';
import { Loading } from '../ui/States';
import { Popover } from '../ui/Popover';
import type { LiveText } from './display';
import { Composer, type ComposerProps } from './Composer';
import { MessageList, type MessageActions } from './MessageList';
import { OfflineCopyBadge } from '../ui/OfflineCopyBadge';
import type { ChatListRow } from './rows';

export interface ChatHeaderProps {
  title: string | null;
  isTeamChat: boolean;
  /** The account's providers; null while they load. */
  providers: readonly TenantProvider[] | null;
  providerId: string | null;
  modelId: string | null;
  onProvider(id: string | null): void;
  onModel(id: string | null): void;
  onRename(title: string): void;
  tokens: number;
  rateLimit: { remaining: number; total: number } | null;
  /** The conversation is near the model's context limit. */
  warns: boolean;
  canSummarise: boolean;
  onSummarise(): void;
  /** The chat's pinned messages, oldest first, and what opens one. */
  pins?: readonly { id: string; text: string }[];
  onOpenPin?(id: string): void;
  /** Saves the chat as a Markdown file (absent: nothing to export yet). */
  onExport?(): void;
  /**
   * Whether the assistant may use the hub's tools in this chat (absent:
   * there are none it could use); `allowed` is false when the account
   * does not let it.
   */
  toolUse?: { on: boolean; allowed: boolean; onToggle(on: boolean): void };
  /** The turns shown are the copy kept on this device: the server cannot be reached. */
  offline?: boolean;
}

/** The chat's switch for the assistant's use of tools. */
function ToolUseSwitch({ on, allowed, onToggle }: NonNullable<ChatHeaderProps['toolUse']>) {
  const active = on && allowed;
  const Icon = active ? Plug : Unplug;
  return (
    <Button
      size="sm"
      variant={active ? 'outline' : 'ghost'}
      className="px-1.5"
      aria-pressed={active}
      aria-label={t('tools.useTools')}
      disabled={!allowed}
      title={
        allowed
          ? `${t('tools.useTools')}: ${active ? t('common.on') : t('common.off')}`
          : t('tools.toolsOffForAccount')
      }
      onClick={() => onToggle(!on)}
    >
      <Icon size={14} aria-hidden className={active ? 'text-bc-accent' : ''} />
    </Button>
  );
}

/** The chat's pins, each a button that brings its message into view. */
function PinsList({
  pins,
  onOpen,
}: {
  pins: readonly { id: string; text: string }[];
  onOpen(id: string): void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      align="end"
      label={t('chat.pinnedMessages')}
      trigger={
        <Button size="sm" variant="ghost" className="gap-1" aria-label={t('chat.pinnedMessages')}>
          <Pin size={13} aria-hidden /> {pins.length}
        </Button>
      }
    >
      <p className="mb-2 text-sm font-medium">{t('chat.pinnedMessages')}</p>
      <ul
        className="flex max-h-72 flex-col gap-1 overflow-y-auto"
        aria-label={t('chat.pinnedMessages')}
      >
        {pins.map((pin) => (
          <li key={pin.id}>
            <Button
              variant="row"
              size="none"
              onClick={() => {
                setOpen(false);
                onOpen(pin.id);
              }}
              className="line-clamp-2 w-full rounded px-2 py-1 text-left text-sm hover:bg-bc-surface-hover"
            >
              {pin.text}
            </Button>
          </li>
        ))}
      </ul>
    </Popover>
  );
}

export function ChatHeader(p: ChatHeaderProps) {
  const list = p.providers ?? [];
  const models = list.find((x) => x.id === p.providerId)?.models ?? [];
  return (
    <header className="flex min-h-[48px] items-center gap-3 border-b border-bc-border px-4">
      <InlineEdit
        value={p.title ?? ''}
        placeholder={t('chat.newChat')}
        label={t('chat.title')}
        hint={t('chat.renameHint')}
        editLabel={t('chat.rename')}
        onSave={p.onRename}
      />
      {p.isTeamChat && <Badge tone="accent">{t('chat.team')}</Badge>}
      {p.offline && <OfflineCopyBadge />}
      {p.providers !== null && list.length === 0 ? (
        <span className="text-sm text-bc-text-muted">{t('chat.noProviders')}</span>
      ) : (
        <div className="flex items-center gap-2">
          <Select
            fieldSize="sm"
            aria-label={t('chat.provider')}
            value={p.providerId ?? ''}
            onChange={(e) => p.onProvider(e.target.value || null)}
          >
            <option value="">{t('chat.provider')}</option>
            {list.map((x) => (
              <option key={x.id} value={x.id}>
                {x.displayName}
              </option>
            ))}
          </Select>
          {p.providerId && (
            <Select
              fieldSize="sm"
              aria-label={t('chat.model')}
              value={p.modelId ?? ''}
              onChange={(e) => p.onModel(e.target.value || null)}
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
        {p.toolUse && <ToolUseSwitch {...p.toolUse} />}
        {p.pins && p.pins.length > 0 && p.onOpenPin && (
          <PinsList pins={p.pins} onOpen={p.onOpenPin} />
        )}
        {p.onExport && (
          <IconButton
            icon={Download}
            iconSize={14}
            label={t('chat.exportMarkdown')}
            onClick={p.onExport}
          />
        )}
        <span title={t('chat.tokensHint')}>
          {t('chat.tokens', { count: formatCount(p.tokens) })}
        </span>
        {p.rateLimit && p.rateLimit.remaining !== 0 && (
          <span>
            {t('chat.remaining', { remaining: p.rateLimit.remaining, total: p.rateLimit.total })}
          </span>
        )}
        {p.warns && p.canSummarise && (
          <Button
            size="sm"
            variant="outline"
            title={t('chat.summariseHint')}
            onClick={p.onSummarise}
          >
            <Sparkles size={13} aria-hidden /> {t('chat.summarise')}
          </Button>
        )}
      </div>
    </header>
  );
}

/** What the message area shows. */
export type ChatListState =
  | { state: 'loading' }
  | { state: 'failed'; message: string }
  | {
      state: 'ready';
      rows: ChatListRow[];
      live: LiveText;
      pinned: ReadonlySet<string>;
      busy: boolean;
      actions: MessageActions;
      /** A message to bring into view and mark (a search hit), and what to call once it is. */
      focus?: { id: string; terms?: readonly string[]; done(): void } | null;
      /** Opens the editor on a question (↑ in an empty message field). */
      editRequest?: { id: string } | null;
    };

export interface ChatPaneViewProps {
  header: ChatHeaderProps;
  /** The stream's warning, or why the last action failed. */
  banner: string | null;
  onDismissBanner(): void;
  list: ChatListState;
  composer: ComposerProps;
  /** Files dropped on the pane. */
  onDropFiles(files: File[]): void;
  /** Ctrl+Shift+C: copies the chat's last answer. */
  onCopyLastAnswer(): void;
}

export function ChatPaneView({
  header,
  banner,
  onDismissBanner,
  list,
  composer,
  onDropFiles,
  onCopyLastAnswer,
}: ChatPaneViewProps) {
  const [dragDepth, setDragDepth] = useState(0);
  // Esc stops the answer being written (the message field is disabled
  // meanwhile, so the pane listens); Ctrl+Shift+C copies the last answer.
  const keys = useRef({ sending: composer.sending, stop: composer.onStop, copy: onCopyLastAnswer });
  useEffect(() => {
    keys.current = { sending: composer.sending, stop: composer.onStop, copy: onCopyLastAnswer };
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && keys.current.sending && !e.defaultPrevented) {
        e.preventDefault();
        keys.current.stop();
      } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === 'c') {
        e.preventDefault();
        keys.current.copy();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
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
        onDropFiles([...e.dataTransfer.files]);
      }}
    >
      <ChatHeader {...header} />
      {header.warns && (
        <Banner tone="warning" icon={AlertTriangle}>
          {t('chat.contextWarning')}
        </Banner>
      )}
      {banner && (
        <Banner tone="danger" icon={ShieldAlert} onDismiss={onDismissBanner}>
          {banner}
        </Banner>
      )}
      {list.state === 'loading' ? (
        <div className="flex-1">
          <Loading centred />
        </div>
      ) : list.state === 'failed' ? (
        <p role="alert" className="flex-1 p-6 text-base text-bc-danger">
          {list.message}
        </p>
      ) : (
        <MessageList
          rows={list.rows}
          live={list.live}
          pinned={list.pinned}
          busy={list.busy}
          actions={list.actions}
          focus={list.focus ?? null}
          editRequest={list.editRequest ?? null}
        />
      )}
      <Composer {...composer} />
      {dragDepth > 0 && (
        <div className="pointer-events-none absolute inset-2 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-bc-accent bg-bc-accent-light/80 text-md font-medium text-bc-accent">
          {t('chat.dropFiles')}
        </div>
      )}
    </div>
  );
}
