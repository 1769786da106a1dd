// The "admin" view: the account's administration console in ten tabs. The
// shell's gate lets owners, managers and holders of the panel permission
// in; the backend decides what each of them may read and change.

import {
  Activity,
  KeyRound,
  Laptop,
  List,
  Lock,
  Mail,
  Network,
  RefreshCw,
  Rocket,
  Shield,
  Users,
  type LucideIcon,
} from 'lucide-react';

import { navigate, useNavigation } from '../navigation/store';
import { useSessionAccess } from '../session/access';
import { t } from '../ui/i18n';
import { Tab, TabList, TabPanel, Tabs } from '../ui/Tabs';
import { DevicesTab, OnboardingTab, ScimTab } from './AccountTabs';
import { EncryptionTab } from './EncryptionTab';
import { AuditTab, GatewayTab, MonitoringTab } from './GatewayTabs';
import { InvitationsTab } from './InvitationsTab';
import { TeamTab } from './TeamTab';
import { UpdatesTab } from './UpdatesTab';

type TabProps = { accountId: string };

export const ADMIN_TABS: {
  id: string;
  label: string;
  icon: LucideIcon;
  Panel(props: TabProps): React.ReactNode;
}[] = [
  { id: 'team', label: 'Team', icon: Users, Panel: TeamTab },
  { id: 'gateway', label: 'Gateway', icon: Network, Panel: GatewayTab },
  { id: 'audit', label: 'Audit', icon: List, Panel: AuditTab },
  { id: 'monitoring', label: 'Monitoring', icon: Activity, Panel: MonitoringTab },
  { id: 'updates', label: 'Updates', icon: RefreshCw, Panel: UpdatesTab },
  { id: 'encryption', label: 'Encryption', icon: Lock, Panel: EncryptionTab },
  { id: 'invitations', label: 'Invitations', icon: Mail, Panel: InvitationsTab },
  { id: 'devices', label: 'Devices', icon: Laptop, Panel: DevicesTab },
  { id: 'scim', label: 'SCIM', icon: KeyRound, Panel: ScimTab },
  { id: 'onboarding', label: 'Onboarding', icon: Rocket, Panel: OnboardingTab },
];

export function AdminView() {
  const { accountId } = useSessionAccess();
  const requested = useNavigation((s) => s.adminTab);
  const setTab = (id: string) => navigate('admin', { tab: id });
  const tab = ADMIN_TABS.some((x) => x.id === requested) ? requested! : 'team';

  if (!accountId) {
    return <p className="p-6 text-base text-bc-text-muted">{t('admin.noActiveAccountSelected')}</p>;
  }
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-2 px-5 pt-4 pb-2">
        <Shield size={16} aria-hidden />
        <h2 className="text-xl font-semibold">{t('admin.title')}</h2>
      </header>
      <Tabs value={tab} onValueChange={setTab} className="flex-1">
        <TabList label={t('admin.administration')}>
          {ADMIN_TABS.map(({ id, label, icon: Icon }) => (
            <Tab key={id} value={id}>
              <span className="flex items-center gap-1.5">
                <Icon size={12} aria-hidden />
                {label}
              </span>
            </Tab>
          ))}
        </TabList>
        {ADMIN_TABS.map(({ id, Panel }) => (
          <TabPanel key={id} value={id}>
            <Panel accountId={accountId} />
          </TabPanel>
        ))}
      </Tabs>
    </div>
  );
}
