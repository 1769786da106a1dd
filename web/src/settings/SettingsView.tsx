// The settings view: one scrolling column of sections, each under its
// heading: the account, signed-in devices, skills, appearance, stored
// credentials, keyboard shortcuts, and the version at the foot.

import { useEffect, useState, type ReactNode } from 'react';

import { appInfo, openUrl } from '../bridge/desktop';
import { buildConfig } from '../config';
import { useNavigation } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { DevicesList } from '../session/DevicesList';
import { setThemeMode, themeMode, type ThemeMode } from '../state/theme';
import { SkillsSection } from './Skills';
import { SecuritySection } from './Security';
import { Button } from '../ui/Button';
import { CredentialsSection } from './Credentials';
import { LocalCopySection } from './LocalCopy';
import { errorText, logFailure } from '../lib/errors';
import { formatTime } from '../lib/format';
import { checkForUpdate, useUpdates } from '../data/updates';
import { t } from '../ui/i18n';

function Section({
  id,
  title,
  heading = true,
  children,
}: {
  id: string;
  title: string;
  /** False when the section's content brings its own heading. */
  heading?: boolean;
  children: ReactNode;
}) {
  return (
    <section id={`settings-${id}`} aria-label={title} className="border-b border-bc-border py-6">
      {heading && <h2 className="mb-3 text-md font-semibold">{title}</h2>}
      {children}
    </section>
  );
}

export function SettingsView() {
  const section = useNavigation((s) => s.settingsSection);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    appInfo().then(
      (info) => live && setVersion(info.version),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // A section asked for by a link or another view comes into sight.
  useEffect(() => {
    if (section) document.getElementById(`settings-${section}`)?.scrollIntoView();
  }, [section]);

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-[42rem] px-6 pb-8">
        <h1 className="pt-6 text-2xl font-semibold">{t('sidebar.settings')}</h1>
        <Section id="account" title={t('nav.account')}>
          <AccountSection />
        </Section>
        <Section id="devices" title={t('settings.signedInDevices')}>
          <DevicesList />
        </Section>
        <Section id="security" title={t('security.title')}>
          <SecuritySection />
        </Section>
        <Section id="skills" title={t('sidebar.skills')} heading={false}>
          <SkillsSection />
        </Section>
        <Section id="appearance" title={t('settings.appearance')}>
          <AppearanceSection />
        </Section>
        <Section id="credentials" title={t('settings.credentials')}>
          <CredentialsSection />
        </Section>
        <Section id="search" title={t('settings.search')}>
          <LocalCopySection />
        </Section>
        <Section id="shortcuts" title={t('settings.keyboardShortcuts')}>
          <ShortcutsTable />
        </Section>
        <Section id="notifications" title={t('settings.notifications')}>
          <p className="mb-2 text-sm text-bc-text-muted">{t('settings.notificationsHint')}</p>
          <Button
            size="sm"
            variant="outline"
            onClick={() =>
              useNavigation.getState().navigate('notifications', { section: 'preferences' })
            }
          >
            {t('notifications.notificationPreferences')}
          </Button>
        </Section>
        <Section id="updates" title={t('settings.updates')}>
          <UpdatesSection />
        </Section>
        {version && (
          <p className="pt-6 text-center text-sm text-bc-text-muted">
            {t('settings.desktopVersion', { version })}
          </p>
        )}
      </div>
    </div>
  );
}

/** "Check for updates", and what the last check found for the account. */
export function UpdatesSection() {
  const access = useSessionAccess();
  const last = useUpdates((s) => s.last);
  const checkedAt = useUpdates((s) => s.checkedAt);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      useUpdates.getState().set(await checkForUpdate(access.accountId, access.getAccessToken));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  };
  const result =
    last?.kind === 'offered'
      ? t('settings.updateOffered', { version: last.update.version })
      : last?.kind === 'held'
        ? t('settings.updateHeld', { version: last.update.version, reason: last.reason })
        : last?.kind === 'none'
          ? t('settings.upToDate')
          : null;
  return (
    <div className="flex flex-col items-start gap-2">
      <Button size="sm" variant="outline" disabled={checking} onClick={() => void check()}>
        {checking ? t('settings.checking') : t('settings.checkForUpdates')}
      </Button>
      {error ? (
        <p role="alert" className="text-sm text-bc-danger">
          {t('settings.updateCheckFailed', { reason: error })}
        </p>
      ) : (
        result && (
          <p data-update-result="" className="text-sm text-bc-text-muted">
            {result}
            {checkedAt &&
              ` · ${t('settings.checkedAt', { time: formatTime(new Date(checkedAt).toISOString()) })}`}
          </p>
        )
      )}
    </div>
  );
}

/** Who is signed in; the role is the member's role in the active account. */
export function AccountSection() {
  const access = useSessionAccess();
  const [signingOut, setSigningOut] = useState(false);
  const user = access.user;
  const rows: [string, string][] = [
    ['Email', user.email ?? ''],
    ['User ID', user.id],
    ['Role', access.role ?? ''],
  ];
  const signOut = async () => {
    setSigningOut(true);
    try {
      await access.signOut();
    } finally {
      setSigningOut(false);
    }
  };
  return (
    <div className="flex flex-col gap-3">
      <dl className="grid grid-cols-[7rem_1fr] gap-x-3 gap-y-1 text-base">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-bc-text-muted">{label}</dt>
            <dd className="min-w-0 font-mono text-sm break-all">{value}</dd>
          </div>
        ))}
      </dl>
      <div className="flex gap-2">
        <Button
          size="sm"
          variant="outline"
          onClick={() =>
            void openUrl(buildConfig.web_dashboard_url).catch(
              logFailure('[settings] Opening the dashboard failed'),
            )
          }
        >
          {t('settings.openWebDashboard')}
        </Button>
        <Button
          size="sm"
          variant="danger-outline"
          disabled={signingOut}
          onClick={() => void signOut()}
        >
          {signingOut ? 'Signing out...' : 'Sign Out'}
        </Button>
      </div>
    </div>
  );
}

const THEMES: { mode: ThemeMode; label: string; about: string }[] = [
  {
    mode: 'auto',
    label: 'System',
    about: 'Follows your operating system preference for light or dark mode.',
  },
  { mode: 'light', label: 'Light', about: 'Light theme with Brindlecot brand colours.' },
  { mode: 'dark', label: 'Dark', about: 'Dark theme with Brindlecot brand colours.' },
  {
    mode: 'high-contrast',
    label: 'High contrast',
    about: 'High-contrast mode for improved readability and accessibility.',
  },
];

function AppearanceSection() {
  const [mode, setMode] = useState<ThemeMode>(themeMode);
  const choose = (m: ThemeMode) => {
    setThemeMode(m);
    setMode(m);
  };
  return (
    <div className="flex flex-col gap-2">
      <p className="text-base font-medium">{t('settings.theme')}</p>
      <div role="radiogroup" aria-label={t('settings.theme')} className="flex flex-wrap gap-2">
        {THEMES.map((t) => {
          const on = t.mode === mode;
          return (
            <Button
              variant="row"
              size="none"
              key={t.mode}
              type="button"
              role="radio"
              aria-checked={on}
              onClick={() => choose(t.mode)}
              className={`rounded-md border px-3 py-1.5 text-sm ${
                on
                  ? 'border-[#2d7a3b] bg-[#2d7a3b] text-white'
                  : 'border-(--bc-choice-border) bg-transparent text-(--bc-choice-text)'
              }`}
            >
              {t.label}
            </Button>
          );
        })}
      </div>
      <p className="text-sm text-bc-text-muted">{THEMES.find((t) => t.mode === mode)?.about}</p>
    </div>
  );
}

const SHORTCUTS: [string, string][] = [
  ['Ctrl/Cmd + K', 'Search everything: chats, people, messages, settings and actions'],
  ['Ctrl/Cmd + B', 'Toggle sidebar'],
  ['Ctrl/Cmd + N', 'Switch to chats view'],
  ['Ctrl/Cmd + ,', 'Open settings'],
  ['Enter', 'Send the message (Shift + Enter: a new line)'],
  ['Esc', 'Stop the answer being written'],
  ['↑', 'Edit your last question (in an empty message field)'],
  ['Ctrl/Cmd + Shift + C', 'Copy the last answer'],
];

function ShortcutsTable() {
  return (
    <table className="w-full text-left text-base">
      <thead className="text-sm text-bc-text-muted">
        <tr>
          <th className="py-1 font-medium">{t('settings.shortcut')}</th>
          <th className="py-1 font-medium">{t('settings.action')}</th>
        </tr>
      </thead>
      <tbody>
        {SHORTCUTS.map(([keys, action]) => (
          <tr key={keys} className="border-t border-bc-border">
            <td className="py-1.5">
              <kbd className="rounded border border-bc-border px-1.5 py-0.5 font-mono text-xs">
                {keys}
              </kbd>
            </td>
            <td className="py-1.5">{action}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
