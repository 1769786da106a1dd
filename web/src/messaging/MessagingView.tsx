// The messaging area: a 260 px column with the "DMs" and "Team Chats" tabs,
// the user's custom status and the chosen tab's list; the open conversation
// to its right.

import { useEffect, useState } from 'react';

import { useUiStore } from '../state/uiStore';
import { Tab, TabList, TabPanel, Tabs } from '../ui/Tabs';
import { DmList, DmThread } from './DirectMessages';
import { usePresence } from '../live/presence';
import { TeamChatList, TeamChatPane } from './TeamChats';
import { useTeamChatUnread } from '../live/unread';
import { Input } from '../ui/Field';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

function StatusMessage() {
  const { customMessage, setCustomMessage } = usePresence();
  const [editing, setEditing] = useState<string | null>(null);
  if (editing === null)
    return (
      <Button
        variant="row"
        size="none"
        onClick={() => setEditing(customMessage)}
        className="mx-3 my-2 truncate rounded px-1.5 py-1 text-left text-sm text-bc-text-muted hover:bg-bc-surface-hover"
      >
        {customMessage || 'Set status…'}
      </Button>
    );
  return (
    <div className="mx-3 my-2 flex items-center gap-1">
      <Input
        fieldSize="sm"
        autoFocus
        aria-label={t('messaging.status')}
        placeholder={t('messaging.setStatus')}
        value={editing}
        onChange={(e) => setEditing(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            setCustomMessage(editing.trim());
            setEditing(null);
          }
          if (e.key === 'Escape') setEditing(null);
        }}
        className="h-7 min-w-0 flex-1 rounded-md border border-bc-accent bg-bc-surface px-2 text-sm outline-none"
      />
      <Button
        variant="row"
        size="none"
        aria-label={t('messaging.cancelStatusEdit')}
        onClick={() => setEditing(null)}
        className="rounded px-1 text-sm text-bc-text-muted hover:bg-bc-surface-hover"
      >
        ×
      </Button>
    </div>
  );
}

export function MessagingView() {
  const [tab, setTab] = useState(() =>
    useUiStore.getState().activeDmPartnerId || !useUiStore.getState().activeChatId ? 'dms' : 'team',
  );
  // Somebody else (a notification, the projects view) may open a place here.
  const partnerId = useUiStore((s) => s.activeDmPartnerId);
  const [shownPartner, setShownPartner] = useState(partnerId);
  if (partnerId !== shownPartner) {
    setShownPartner(partnerId);
    if (partnerId) setTab('dms');
  }
  // Opening a list or a chat here is reading: the side bar's dot goes.
  const chatId = useUiStore((s) => s.activeChatId);
  useEffect(() => useTeamChatUnread.getState().clear(), [tab, chatId]);

  return (
    <div className="flex h-full min-h-0">
      <aside
        aria-label={t('messaging.messaging')}
        className="flex w-[260px] shrink-0 flex-col border-r border-bc-border bg-bc-surface-alt"
      >
        <Tabs value={tab} onValueChange={setTab} className="min-h-0 flex-1">
          <TabList label={t('messaging.messaging')}>
            <Tab value="dms">{t('messaging.dms')}</Tab>
            <Tab value="team">{t('messaging.teamChats')}</Tab>
          </TabList>
          <StatusMessage />
          <TabPanel value="dms">
            <DmList />
          </TabPanel>
          <TabPanel value="team">
            <TeamChatList />
          </TabPanel>
        </Tabs>
      </aside>
      <main className="flex min-w-0 flex-1">{tab === 'dms' ? <DmThread /> : <TeamChatPane />}</main>
    </div>
  );
}
