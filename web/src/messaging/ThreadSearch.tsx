// Search in the open conversation: a toggle in the header and a field under
// it. The search belongs to its conversation: another one opens without it.

import { Search, X } from 'lucide-react';
import { useState } from 'react';

import { IconButton } from '../ui/Button';
import { Input } from '../ui/Field';
import { t } from '../ui/i18n';

export interface ThreadSearchState {
  open: boolean;
  text: string;
  toggle(): void;
  setText(text: string): void;
  close(): void;
}

export function useThreadSearch(conversation: string): ThreadSearchState {
  const [state, setState] = useState({ conversation, open: false, text: '' });
  const current =
    state.conversation === conversation ? state : { conversation, open: false, text: '' };
  return {
    open: current.open,
    text: current.open ? current.text : '',
    toggle: () => setState({ conversation, open: !current.open, text: '' }),
    setText: (text) => setState({ conversation, open: true, text }),
    close: () => setState({ conversation, open: false, text: '' }),
  };
}

export function ThreadSearchToggle({ search }: { search: ThreadSearchState }) {
  return (
    <IconButton
      icon={Search}
      label={t('messaging.searchConversation')}
      aria-pressed={search.open}
      onClick={search.toggle}
    />
  );
}

export function ThreadSearchField({
  search,
  matches,
}: {
  search: ThreadSearchState;
  /** How many messages hold the search (shown once something is typed). */
  matches: number;
}) {
  if (!search.open) return null;
  return (
    <div className="flex items-center gap-2 border-b border-bc-border px-4 py-2">
      <Input
        autoFocus
        aria-label={t('messaging.searchConversation')}
        placeholder={t('messaging.searchConversationPlaceholder')}
        value={search.text}
        onChange={(e) => search.setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') search.close();
        }}
        className="min-w-0 flex-1"
      />
      {search.text.trim() && (
        <span role="status" className="shrink-0 text-xs text-bc-text-muted">
          {t('messaging.searchMatches', { count: matches })}
        </span>
      )}
      <IconButton icon={X} label={t('messaging.closeSearch')} onClick={search.close} />
    </div>
  );
}

/** What an empty thread says while a search finds nothing (nothing without a search). */
export function NoSearchMatch({ search }: { search: ThreadSearchState }) {
  const text = search.text.trim();
  if (!text) return null;
  return <p className="text-sm text-bc-text-muted">{t('messaging.noMessagesMatch', { text })}</p>;
}
