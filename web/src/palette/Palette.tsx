// The command palette's container: it gathers what can be opened (the
// active account's chats, people, projects; the views, settings sections
// and actions) and searches the messages of every account in the copy kept
// on this device, and opens what the user chooses: a message opens its
// conversation scrolled to it, the words found marked.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';

import { chatSearchQuery, useChats } from '../data/chats';
import {
  localCopyKeeps,
  onCopyWritten,
  queryTerms,
  searchLocal,
  type LocalHit,
} from '../data/localCopy';
import { dmConversationsQuery } from '../data/messaging/queries';
import { projectsQuery } from '../data/projects';
import { errorText } from '../lib/errors';
import { formatDateTime } from '../lib/format';
import { useDebounced } from '../lib/useDebounced';
import { navigate } from '../navigation/store';
import { SETTINGS_VIEW, VIEW_GROUPS } from '../navigation/views';
import { useSessionAccess } from '../session/access';
import { useUiStore } from '../state/uiStore';
import { t } from '../ui/i18n';
import {
  MESSAGE_SEARCH_MIN,
  paletteSections,
  partnerOf,
  type NamedItem,
  type PaletteItem,
} from './model';
import { PaletteView } from './PaletteView';

export interface PaletteProps {
  onClose(): void;
  onNewChat(): void;
  onToggleSidebar(): void;
}

/** The settings sections by id, as the settings view lays them out. */
const SETTINGS_SECTIONS: [string, string][] = [
  ['account', 'nav.account'],
  ['devices', 'settings.signedInDevices'],
  ['security', 'security.title'],
  ['skills', 'sidebar.skills'],
  ['appearance', 'settings.appearance'],
  ['credentials', 'settings.credentials'],
  ['search', 'settings.search'],
  ['shortcuts', 'settings.keyboardShortcuts'],
  ['notifications', 'settings.notifications'],
  ['updates', 'settings.updates'],
];

const PAGE = 20;

export function Palette({ onClose, onNewChat, onToggleSidebar }: PaletteProps) {
  const access = useSessionAccess();
  const userId = access.user.id;
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const chats = useChats(access.accountId).data;
  const conversations = useQuery(dmConversationsQuery(userId)).data;
  const projects = useQuery(projectsQuery(access.accountId)).data;

  const go: NamedItem[] = useMemo(
    () => [
      { kind: 'action', id: 'new-chat', label: t('palette.newChat'), keys: 'Ctrl N' },
      { kind: 'action', id: 'toggle-sidebar', label: t('palette.toggleSidebar'), keys: 'Ctrl B' },
      { kind: 'action', id: 'settings', label: t('palette.openSettings'), keys: 'Ctrl ,' },
      ...VIEW_GROUPS.flatMap((g) => g.views)
        .filter((v) => v.id !== 'admin' || access.canAdminister)
        .map((v): NamedItem => ({
          kind: 'view',
          id: v.id,
          label: t('palette.openView', { view: t(v.labelKey) }),
        })),
      {
        kind: 'view',
        id: SETTINGS_VIEW.id,
        label: t('palette.openView', { view: t(SETTINGS_VIEW.labelKey) }),
      },
      ...SETTINGS_SECTIONS.map(([section, key]): NamedItem => ({
        kind: 'settings',
        section,
        label: t('palette.settingsSection', { section: t(key) }),
      })),
    ],
    [access.canAdminister],
  );
  const chatItems: NamedItem[] = useMemo(
    () =>
      (chats ?? []).map((c) => ({
        kind: 'chat',
        chatId: c.id,
        label: c.title || t('chat.newChat'),
        team: c.is_team_chat,
        when: c.updated_at ?? c.created_at,
      })),
    [chats],
  );
  // People with a conversation first, most recent first; then everyone else.
  const people: NamedItem[] = useMemo(() => {
    const recent = new Map((conversations ?? []).map((c, i) => [c.partnerId, i]));
    return access.members
      .filter((m) => m.userId !== userId)
      .map((m) => ({
        kind: 'person' as const,
        userId: m.userId,
        label: m.name || m.email || m.userId.slice(0, 8),
        detail: m.name ? m.email : '',
      }))
      .sort(
        (a, b) =>
          (recent.get(a.userId) ?? Infinity) - (recent.get(b.userId) ?? Infinity) ||
          a.label.localeCompare(b.label),
      );
  }, [access.members, conversations, userId]);
  const projectItems: NamedItem[] = useMemo(
    () =>
      (projects ?? [])
        .filter((p) => p.status !== 'archived')
        .map((p) => ({ kind: 'project', projectId: p.id, label: p.name })),
    [projects],
  );

  const messages = useMessageSearch(query.trim());
  const messageItems: PaletteItem[] = useMemo(() => {
    const chatTitle = new Map((chats ?? []).map((c) => [c.id, c.title]));
    const accountName = new Map(access.accounts.map((a) => [a.accountId, a.accountName]));
    return messages.hits.map((hit) => {
      const here = hit.accountId === access.accountId;
      const partner = hit.kind === 'dm' ? partnerOf(hit.conversationId, userId) : null;
      const place =
        hit.kind === 'dm'
          ? ((here && partner ? access.displayName(partner) : null) ??
            hit.title ??
            t('palette.directMessage'))
          : ((here ? chatTitle.get(hit.conversationId) : null) ??
            hit.title ??
            t(hit.kind === 'team' ? 'palette.teamChat' : 'palette.aiChat'));
      const sender =
        hit.kind === 'ai'
          ? null
          : hit.senderId === userId
            ? t('messaging.you')
            : here && hit.senderId
              ? access.displayName(hit.senderId)
              : null;
      const detail = [
        sender,
        formatDateTime(hit.createdAt),
        here ? null : t('palette.inAccount', { account: accountName.get(hit.accountId) ?? '' }),
      ]
        .filter(Boolean)
        .join(' · ');
      return { kind: 'message', hit, label: place, detail };
    });
  }, [messages.hits, chats, access, userId]);

  const sections = useMemo(
    () =>
      paletteSections(query, {
        go,
        chats: chatItems,
        people,
        projects: projectItems,
        messages: messageItems,
      }),
    [query, go, chatItems, people, projectItems, messageItems],
  );

  const choose = (item: PaletteItem) => {
    onClose();
    switch (item.kind) {
      case 'action':
        if (item.id === 'new-chat') onNewChat();
        else if (item.id === 'toggle-sidebar') onToggleSidebar();
        else navigate('settings');
        return;
      case 'view':
        return navigate(item.id);
      case 'settings':
        return navigate('settings', { section: item.section });
      case 'chat':
        return navigate(item.team ? 'team-chat' : 'ai-chat', { chatId: item.chatId });
      case 'person':
        return navigate('team-chat', { dmPartnerId: item.userId });
      case 'project':
        return navigate('projects', { projectId: item.projectId });
      case 'message':
        return openHit(item.hit, query);
    }
  };

  /** Opens a message's conversation at the message, in its own account. */
  const openHit = (hit: LocalHit, typed: string) => {
    const open = () => {
      const terms = queryTerms(typed);
      if (hit.kind === 'dm') {
        const partner = partnerOf(hit.conversationId, userId);
        if (!partner) return;
        useUiStore.getState().focusMessage({ dmPartnerId: partner, messageId: hit.id, terms });
        navigate('team-chat', { dmPartnerId: partner });
      } else {
        useUiStore
          .getState()
          .focusMessage({ chatId: hit.conversationId, messageId: hit.id, terms });
        navigate(hit.kind === 'team' ? 'team-chat' : 'ai-chat', { chatId: hit.conversationId });
      }
    };
    if (hit.accountId === access.accountId) return open();
    access.switchAccount(hit.accountId);
    // The frame of the other account is drawn first; then its view opens at the place.
    setTimeout(open, 0);
  };

  // A new search starts at its first row.
  const [lastQuery, setLastQuery] = useState(query);
  if (lastQuery !== query) {
    setLastQuery(query);
    setActive(0);
  }

  return (
    <PaletteView
      query={query}
      onQuery={setQuery}
      sections={sections}
      active={active}
      onActive={setActive}
      onChoose={choose}
      onClose={onClose}
      searching={messages.searching}
      messageNote={messages.note}
      onMoreMessages={messages.more ?? undefined}
    />
  );
}

/**
 * The messages that hold `typed`, from the copy on this device (every
 * account), or from the server's search when the copy keeps nothing.
 */
function useMessageSearch(typed: string) {
  const access = useSessionAccess();
  const wanted = useDebounced(typed, 120);
  const [result, setResult] = useState<{
    query: string;
    hits: LocalHit[];
    next: number | null;
    note: string | null;
  }>({ query: '', hits: [], next: null, note: null });
  const [loadingMore, setLoadingMore] = useState(false);
  const [serverOnly, setServerOnly] = useState(false);

  useEffect(() => {
    let live = true;
    void localCopyKeeps().then((keeps) => live && setServerOnly(!keeps));
    return () => {
      live = false;
    };
  }, []);

  // Without a copy, the server's search (three characters at least) takes its place.
  const server = useQuery(chatSearchQuery(serverOnly ? wanted : '', access.accountId));

  // What arrives in the copy while the palette is open is found too.
  const [revision, setRevision] = useState(0);
  const loadedRef = useRef({ query: '', count: 0 });
  useEffect(() => {
    loadedRef.current = { query: result.query, count: result.hits.length };
  }, [result]);
  useEffect(() => onCopyWritten(() => setRevision((r) => r + 1)), []);

  useEffect(() => {
    if (serverOnly || wanted.length < MESSAGE_SEARCH_MIN) return;
    let live = true;
    // Read again after a write: as many hits as were shown of the same query.
    const shown = loadedRef.current.query === wanted ? loadedRef.current.count : 0;
    searchLocal({ query: wanted, limit: Math.max(PAGE, shown) })
      .then((r) => {
        if (live) setResult({ query: wanted, hits: r.hits, next: r.nextOffset, note: null });
      })
      .catch((e: unknown) => {
        if (live)
          setResult({
            query: wanted,
            hits: [],
            next: null,
            note: t('palette.searchFailed', { reason: errorText(e) }),
          });
      });
    return () => {
      live = false;
    };
  }, [wanted, serverOnly, revision]);

  const more = () => {
    const { query, next } = result;
    if (next === null || loadingMore) return;
    setLoadingMore(true);
    searchLocal({ query, limit: PAGE, offset: next })
      .then((r) =>
        setResult((s) =>
          s.query === query ? { ...s, hits: [...s.hits, ...r.hits], next: r.nextOffset } : s,
        ),
      )
      .catch((e: unknown) =>
        setResult((s) => ({ ...s, note: t('palette.searchFailed', { reason: errorText(e) }) })),
      )
      .finally(() => setLoadingMore(false));
  };

  if (serverOnly) {
    const hits: LocalHit[] = (server.data ?? []).map((h) => ({
      accountId: access.accountId,
      kind: 'ai',
      conversationId: h.chatId,
      id: h.id,
      senderId: null,
      role: null,
      createdAt: h.createdAt,
      title: h.chatTitle,
      snippet: [{ text: h.text.slice(0, 160), match: false }],
    }));
    return { hits, searching: server.isFetching, note: t('palette.serverOnly'), more: null };
  }
  const searchable = typed.length >= MESSAGE_SEARCH_MIN;
  const current = searchable && result.query === typed;
  return {
    hits: current ? result.hits : [],
    searching: (searchable && !current) || loadingMore,
    note: current ? result.note : null,
    more: current && result.next !== null ? more : null,
  };
}
