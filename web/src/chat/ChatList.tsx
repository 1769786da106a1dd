// The chat view's left pane: search (chat titles, or message text), the
// new-chat button, and the chat list with dates.

import { MessageSquare, Plus, Trash2 } from 'lucide-react';
import { useState } from 'react';

import { formatDate } from '../lib/format';
import { Button } from '../ui/Button';
import { ConfirmDialog } from '../ui/Dialog';
import { Loading } from '../ui/States';
import { useChatSearch, type ChatRow } from '../data/chats';
import { Input } from '../ui/Field';
import { t } from '../ui/i18n';

export const NO_CHATS = t('chat.noChats');

interface Props {
  accountId: string;
  chats: ChatRow[] | undefined;
  loading: boolean;
  error: string | null;
  activeChatId: string | null;
  creating: boolean;
  createError: string | null;
  onNewChat(): void;
  onOpen(chatId: string): void;
  /** Opens a chat at one of its messages (a search hit). */
  onOpenMessage(chatId: string, messageId: string): void;
  onDelete(chatId: string): Promise<void>;
}

export function ChatList({
  accountId,
  chats,
  loading,
  error,
  activeChatId,
  creating,
  createError,
  onNewChat,
  onOpen,
  onOpenMessage,
  onDelete,
}: Props) {
  const [mode, setMode] = useState<'titles' | 'messages'>('titles');
  const [term, setTerm] = useState('');
  const [deleting, setDeleting] = useState<ChatRow | null>(null);
  const search = useChatSearch(mode === 'messages' ? term : '', accountId);
  const needle = term.trim().toLowerCase();
  const shown =
    mode === 'titles' && needle
      ? (chats ?? []).filter((c) => (c.title ?? '').toLowerCase().includes(needle))
      : (chats ?? []);
  const hits = mode === 'messages' && term.trim().length >= 3 ? search.data : undefined;

  const toggle = (m: 'titles' | 'messages', label: string) => (
    <Button
      variant="row"
      size="none"
      aria-pressed={mode === m}
      onClick={() => setMode(m)}
      className={`rounded px-2 py-0.5 text-xs ${
        mode === m
          ? 'bg-bc-accent-light font-medium text-bc-accent'
          : 'text-bc-text-muted hover:bg-bc-surface-hover'
      }`}
    >
      {label}
    </Button>
  );

  return (
    <aside
      aria-label={t('sidebar.chats')}
      className="flex w-[260px] shrink-0 flex-col border-r border-bc-border bg-bc-surface-alt"
    >
      <div className="flex flex-col gap-2 p-3">
        <div className="flex gap-2">
          <Input
            type="search"
            value={term}
            onChange={(e) => setTerm(e.target.value)}
            placeholder={mode === 'titles' ? t('chat.search') : t('chat.searchMessagesPlaceholder')}
            aria-label={mode === 'titles' ? t('chat.searchChats') : t('chat.searchMessages')}
            className="h-8 min-w-0 flex-1 rounded-md border border-bc-border bg-bc-surface px-2.5 text-base outline-none focus:border-bc-accent"
          />
          <Button
            size="icon"
            variant="primary"
            title={t('chat.newChatAction')}
            aria-label={t('chat.newChatAction')}
            disabled={creating}
            onClick={onNewChat}
          >
            <Plus size={16} aria-hidden />
          </Button>
        </div>
        {createError && (
          <p role="alert" className="text-sm text-bc-danger">
            {createError}
          </p>
        )}
        <div className="flex gap-1">
          {toggle('titles', t('chat.titles'))}
          {toggle('messages', t('chat.messages'))}
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-3">
        {hits && (
          <section aria-label={t('chat.searchResults')} className="mb-3">
            <h3 className="px-2 pb-1 text-xs font-semibold text-bc-text-muted uppercase">
              {t('chat.resultCount', { count: hits.length })}
            </h3>
            {hits.map((h) => (
              <Button
                variant="row"
                size="none"
                key={h.id}
                type="button"
                onClick={() => onOpenMessage(h.chatId, h.id)}
                className="block w-full rounded-md px-2 py-1.5 text-left hover:bg-bc-surface-hover"
              >
                <span className="block truncate text-sm font-medium text-bc-text">
                  {h.chatTitle}
                </span>
                <span className="line-clamp-2 text-sm text-bc-text-muted">{h.text}</span>
              </Button>
            ))}
          </section>
        )}
        {mode === 'messages' && search.isFetching && !hits && <Loading text="Searching…" />}
        {loading ? (
          <Loading />
        ) : error ? (
          <p role="alert" className="px-2 text-sm text-bc-danger">
            {error}
          </p>
        ) : shown.length === 0 ? (
          <p className="px-2 py-4 text-center text-sm text-bc-text-muted">
            {chats?.length ? t('chat.noTitleMatch') : NO_CHATS}
          </p>
        ) : (
          <ul className="flex flex-col gap-0.5">
            {shown.map((c) => (
              <li key={c.id} className="group relative">
                <Button
                  variant="row"
                  size="none"
                  aria-current={c.id === activeChatId ? 'true' : undefined}
                  onClick={() => onOpen(c.id)}
                  className={`flex w-full items-start gap-2 rounded-md px-2 py-1.5 pr-8 text-left ${
                    c.id === activeChatId
                      ? 'bg-bc-surface-active text-bc-text'
                      : 'text-bc-text hover:bg-bc-surface-hover'
                  }`}
                >
                  <MessageSquare
                    size={14}
                    className="mt-0.5 shrink-0 text-bc-text-muted"
                    aria-hidden
                  />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-base">{c.title || 'New Chat'}</span>
                    <span className="block text-xs text-bc-text-muted">
                      {formatDate(c.updated_at ?? c.created_at)}
                    </span>
                  </span>
                </Button>
                <Button
                  variant="row"
                  size="none"
                  title={t('chat.deleteChat')}
                  aria-label={t('chat.deleteChatNamed', { title: c.title || t('chat.newChat') })}
                  onClick={() => setDeleting(c)}
                  className="absolute top-1.5 right-1.5 hidden rounded p-1 text-bc-text-muted group-hover:block hover:text-bc-danger focus-visible:block"
                >
                  <Trash2 size={13} aria-hidden />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <ConfirmDialog
        open={!!deleting}
        onOpenChange={(open) => !open && setDeleting(null)}
        title={t('chat.deleteChat')}
        description={t('chat.deleteChatText', { title: deleting?.title || t('chat.newChat') })}
        confirmLabel={t('common.delete')}
        destructive
        onConfirm={() => deleting && onDelete(deleting.id)}
      />
    </aside>
  );
}
