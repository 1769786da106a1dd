// The authenticated frame: title bar, side bar, banners, the active view and
// the status bar, with the shortcuts and events that switch views.

import { useEffect, useState } from 'react';

import { markDrawn } from '../lib/marks';

import { onNativeEvent } from '../bridge/commands';
import { appWindow, shortcuts, type DownloadProgress, type Update } from '../bridge/desktop';
import { UPDATE_CHECK_EVERY_MS, useUpdates, type UpdateCheck } from '../data/updates';
import { logFailure } from '../lib/errors';
import {
  NAVIGATE_EVENT,
  parseNavigation,
  parseNotificationTag,
  useNavigation,
} from '../navigation/store';
import type { PermissionsState } from '../session/SessionContext';
import { AdminGate } from './AdminGate';
import { t } from '../ui/i18n';
import { prepareNotifications } from '../state/notificationState';
import { Onboarding, onboardingClosed } from './Onboarding';
import { Sidebar, type SidebarAccount } from './Sidebar';
import { TitleBar } from '../ui/TitleBar';
import { TooltipProvider } from '../ui/Tooltip';
import { UpdateBanner } from './UpdateBanner';
import { UndoToast } from '../ui/Undo';
import { useUiStore } from '../state/uiStore';
import { useKeyStatus } from '../state/keyStatus';
import { viewDef, type ViewId } from '../navigation/views';
import { Button } from '../ui/Button';
import type { PaletteProps } from './views';

export { NAVIGATE_EVENT };
export const GLOBAL_SHORTCUT = '<Primary><Shift>space';
const BACKPRESSURE_MS = 30_000;
const ignore = () => undefined;

const noPermissions: PermissionsState = {
  permissions: [],
  isLoading: false,
  error: null,
  has: () => false,
};

interface Props {
  accounts: SidebarAccount[];
  /** The signed-in user; the first-run checklist needs one. */
  userId?: string | null;
  /** The user's role in the active account and their permissions there. */
  role?: string | null;
  permissions?: PermissionsState;
  onSwitchAccount(id: string): void;
  /** Creates a new AI chat in the active account and opens it. */
  onNewChat?(accountId: string): void;
  unread?: Partial<Record<ViewId, boolean>>;
  /** The view for an id; views that are not built yet show an empty state. */
  renderView?(id: ViewId): React.ReactNode;
  /** The command palette (Ctrl+K), over every view. */
  renderPalette?(props: PaletteProps): React.ReactNode;
  /** The bar along the bottom; an empty strip without one. */
  statusBar?: React.ReactNode;
  /** Asks for an update for the account (what its policy says of it). */
  checkUpdate?(): Promise<UpdateCheck>;
  /** Installs the release the account allows. */
  installUpdate?(
    version: string,
    onProgress: (p: DownloadProgress) => void,
  ): Promise<Update | null>;
}

export function AppShell({
  accounts,
  userId = null,
  role = null,
  permissions = noPermissions,
  onSwitchAccount,
  onNewChat,
  unread,
  renderView,
  renderPalette,
  statusBar,
  checkUpdate,
  installUpdate,
}: Props) {
  const view = useNavigation((s) => s.view);
  const navigate = useNavigation((s) => s.navigate);
  // Accounts whose checklist was closed in this run (local storage keeps it
  // across runs, when it can).
  const [dismissed, setDismissed] = useState(false);
  const [backpressureUntil, setBackpressureUntil] = useState<number | null>(null);
  const activeAccountId = useUiStore((s) => s.activeAccountId);
  const toggleSidebar = useUiStore((s) => s.toggleSidebar);
  const [paletteOpen, setPaletteOpen] = useState(false);

  // A fresh frame starts on the AI chat view with nothing selected.
  useEffect(() => useNavigation.getState().reset(), []);

  // The first-run checklist is the user's on this device: it shows until
  // they close it, and switching accounts does not bring it back.
  const showChecklist =
    !!activeAccountId && !!userId && !dismissed && !onboardingClosed(userId, activeAccountId);

  // Desktop notifications: permission and the tray's mute switch.
  useEffect(() => prepareNotifications(), []);
  useEffect(() => markDrawn('brindlecot:frame'), []);

  // Updates: asked at start and every six hours, for the account (the
  // answer says whether its policy allows the release); failures are logged.
  useEffect(() => {
    if (!checkUpdate) return;
    let live = true;
    const run = () =>
      checkUpdate()
        .then((c) => live && useUpdates.getState().set(c))
        .catch(logFailure('[updates] Checking for an update failed'));
    void run();
    const timer = setInterval(() => void run(), UPDATE_CHECK_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [checkUpdate]);
  const lastCheck = useUpdates((s) => s.last);
  const keyProblem = useKeyStatus((s) => s.problem);
  const linkCode = useKeyStatus((s) => s.linkCode);
  const recoveryOffer = useKeyStatus((s) => s.recoveryOffer);
  const update = lastCheck?.kind === 'offered' ? lastCheck.update : null;

  // Keyboard shortcuts inside the window.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      const key = e.key.toLowerCase();
      if (key === 'k' && !e.shiftKey) setPaletteOpen((open) => !open);
      else if (key === 'n') navigate('ai-chat');
      else if (key === ',') navigate('settings');
      else if (key === 'b') toggleSidebar();
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate, toggleSidebar]);

  // Any view may ask for another one.
  useEffect(() => {
    const onNavigate = (e: Event) => {
      const target = parseNavigation((e as CustomEvent<unknown>).detail);
      if (target) navigate(target.view, target.place);
    };
    window.addEventListener(NAVIGATE_EVENT, onNavigate);
    return () => window.removeEventListener(NAVIGATE_EVENT, onNavigate);
  }, [navigate]);

  // Native events: the queue filling up, the tray's new chat.
  useEffect(() => {
    const offs = [
      onNativeEvent('outbox://backpressure_warn', () =>
        setBackpressureUntil(Date.now() + BACKPRESSURE_MS),
      ),
      // A desktop notification clicked: the place it is about.
      onNativeEvent('notification://activated', ({ tag }) => {
        const target = parseNotificationTag(tag);
        if (target) navigate(target.view, target.place);
      }),
      onNativeEvent('tray://new-chat', () => {
        const account = useUiStore.getState().activeAccountId;
        if (!account) return;
        navigate('ai-chat');
        onNewChat?.(account);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [navigate, onNewChat]);

  useEffect(() => {
    if (backpressureUntil === null) return;
    const timer = setTimeout(() => setBackpressureUntil(null), backpressureUntil - Date.now());
    return () => clearTimeout(timer);
  }, [backpressureUntil]);

  // The global shortcut brings the window back from anywhere.
  useEffect(() => {
    let registered = false;
    const off = shortcuts.onPressed((accelerator) => {
      if (accelerator !== GLOBAL_SHORTCUT) return;
      appWindow
        .show()
        .then(() => appWindow.unminimize())
        .then(() => appWindow.focus())
        .catch(ignore);
    });
    shortcuts
      .register(GLOBAL_SHORTCUT)
      .then(() => (registered = true))
      .catch(ignore);
    return () => {
      off();
      if (registered) shortcuts.unregister(GLOBAL_SHORTCUT).catch(ignore);
    };
  }, []);

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col bg-bc-surface text-bc-text">
        <TitleBar window={appWindow} />
        <div className="flex min-h-0 flex-1">
          <Sidebar
            activeView={view}
            onNavigate={navigate}
            accounts={accounts}
            activeAccountId={activeAccountId}
            onSwitchAccount={onSwitchAccount}
            unread={unread}
          />
          <main className="flex min-w-0 flex-1 flex-col">
            {update && installUpdate && (
              <UpdateBanner
                update={update}
                install={(onProgress) => installUpdate(update.version, onProgress)}
              />
            )}
            {keyProblem && (
              <div
                role="alert"
                className="flex items-center gap-3 bg-bc-warning-light px-4 py-2 text-base text-bc-text"
              >
                <span className="flex-1">{t('shell.keysUnavailable', { reason: keyProblem })}</span>
                <Button size="sm" variant="outline" onClick={() => useKeyStatus.getState().retry()}>
                  {t('common.retry')}
                </Button>
              </div>
            )}
            {linkCode && !keyProblem && (
              <div
                role="status"
                data-link-waiting=""
                className="flex items-center gap-3 bg-bc-warning-light px-4 py-2 text-base text-bc-text"
              >
                <span className="flex-1">
                  {t('security.waiting')}{' '}
                  <code data-link-code="" className="font-mono font-semibold">
                    {linkCode}
                  </code>
                </span>
              </div>
            )}
            {recoveryOffer && (
              <div
                role="status"
                data-recovery-offer=""
                className="flex items-center gap-3 bg-bc-accent-light px-4 py-2 text-base text-bc-text"
              >
                <span className="flex-1">{t('security.recoveryOffer')}</span>
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() =>
                    useNavigation.getState().navigate('settings', { section: 'security' })
                  }
                >
                  {t('security.saveRecovery')}
                </Button>
                <Button
                  variant="row"
                  size="none"
                  onClick={() => useKeyStatus.getState().setRecoveryOffer(false)}
                  className="text-sm underline"
                >
                  {t('common.dismiss')}
                </Button>
              </div>
            )}
            {backpressureUntil !== null && (
              <div
                role="alert"
                className="flex items-center gap-3 bg-bc-warning-light px-4 py-2 text-base text-bc-text"
              >
                <span className="flex-1">{t('shell.offlineQueueIsFilling')}</span>
                <Button
                  variant="row"
                  size="none"
                  onClick={() => setBackpressureUntil(null)}
                  className="text-sm underline"
                >
                  {t('common.dismiss')}
                </Button>
              </div>
            )}
            <section
              aria-label={t(viewDef(view).labelKey)}
              className="min-h-0 flex-1 overflow-auto"
            >
              {showChecklist && userId ? (
                <Onboarding
                  userId={userId}
                  onClose={() => setDismissed(true)}
                  onOpenView={(id) => navigate(id)}
                />
              ) : view === 'admin' ? (
                <AdminGate role={role} permissions={permissions}>
                  {renderView?.(view) ?? <EmptyView id={view} />}
                </AdminGate>
              ) : (
                (renderView?.(view) ?? <EmptyView id={view} />)
              )}
            </section>
          </main>
        </div>
        {statusBar ?? <footer className="h-[26px] shrink-0 bg-bc-accent" />}
        <UndoToast />
        {paletteOpen &&
          renderPalette?.({
            onClose: () => setPaletteOpen(false),
            onNewChat: () => {
              const account = useUiStore.getState().activeAccountId;
              navigate('ai-chat');
              if (account) onNewChat?.(account);
            },
            onToggleSidebar: toggleSidebar,
          })}
      </div>
    </TooltipProvider>
  );
}

function EmptyView({ id }: { id: ViewId }) {
  const spec = viewDef(id);
  const Icon = spec.icon;
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-bc-text-muted">
      <Icon size={32} strokeWidth={1.5} />
      <h2 className="text-lg font-semibold text-bc-text">{t(spec.labelKey)}</h2>
    </div>
  );
}
