// Team: invite by address, the members with their roles, role changes,
// suspension (and reinstatement) and removal.

import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { ConfirmDialog } from '../ui/Dialog';
import { Input, Select } from '../ui/Field';
import { Table } from '../ui/Table';
import {
  changeMemberRole,
  fetchMembers,
  inviteMember,
  reinstateMember,
  removeMember,
  suspendMember,
} from './api';
import { filterMembers, isValidEmail, memberLabel, type Member, type MemberFilter } from './model';
import { ActionError, LoadState, TabBody, useTabQuery, useWrites } from './parts';
import { accountKeys, adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

const INVITE_ROLES = [
  ['member', 'Member'],
  ['manager', 'Manager'],
  ['viewer', 'Viewer'],
] as const;
const MEMBER_ROLES = [
  ['manager', 'Manager'],
  ['member', 'Member'],
  ['viewer', 'Viewer'],
] as const;

type Pending = { kind: 'suspend' | 'remove'; member: Member } | null;

export function TeamTab({ accountId }: { accountId: string }) {
  const access = useSessionAccess();
  const client = useQueryClient();
  const members = useTabQuery(
    adminKeys.members(accountId),
    () => fetchMembers(accountId),
    'Failed to load team members',
  );
  const [pending, setPending] = useState<Pending>(null);
  const [filter, setFilter] = useState<MemberFilter>({ text: '', role: '' });

  const nameOf = (userId: string) =>
    access.memberById.get(userId)?.name || members.data?.suspendedNames.get(userId);
  const shortName = (userId: string) => nameOf(userId) || userId.slice(0, 8);
  const afterChange = async () => {
    await members.reload();
    // The account's member list (names, roles) elsewhere in the app.
    await client.invalidateQueries({ queryKey: accountKeys.allMembers });
  };
  const { error: actionError, run } = useWrites(afterChange);

  const emailOf = (userId: string) => access.memberById.get(userId)?.email ?? '';
  const all = members.data?.members ?? [];
  const rows = filterMembers(all, filter, (m) => [nameOf(m.userId) ?? '', emailOf(m.userId)]);
  return (
    <TabBody title={t('admin.team')}>
      <InviteRow accountId={accountId} onInvited={() => void afterChange()} />
      <LoadState loading={members.loading} error={members.error}>
        <ActionError message={actionError} />
        <div className="flex gap-2">
          <Input
            type="search"
            aria-label={t('admin.searchMembers')}
            placeholder={t('admin.searchMembers')}
            className="flex-1"
            value={filter.text}
            onChange={(e) => setFilter((f) => ({ ...f, text: e.target.value }))}
          />
          <Select
            aria-label={t('admin.roleFilter')}
            value={filter.role}
            onChange={(e) => setFilter((f) => ({ ...f, role: e.target.value }))}
          >
            <option value="">{t('admin.allRoles')}</option>
            {[['owner', 'Owner'] as const, ...MEMBER_ROLES].map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
            <option value="suspended">{t('admin.suspendedOnly')}</option>
          </Select>
        </div>
        <Table<Member>
          label={t('admin.members')}
          rows={rows}
          rowKey={(m) => m.userId}
          empty={all.length ? t('admin.noMembersMatch') : 'No members found.'}
          columns={[
            {
              header: 'User',
              cell: (m) => (
                <span className="flex items-center gap-2">
                  {memberLabel(nameOf(m.userId), m.userId, 12)}
                  {m.suspended && <Badge tone="warning">{t('admin.suspended')}</Badge>}
                </span>
              ),
            },
            { header: 'E-mail', cell: (m) => emailOf(m.userId) || '—' },
            {
              header: 'Role',
              cell: (m) =>
                m.role === 'owner' ? (
                  'Owner'
                ) : m.suspended ? (
                  <span className="text-bc-text-muted capitalize">{m.role}</span>
                ) : (
                  <Select
                    fieldSize="sm"
                    aria-label={`Role of ${memberLabel(nameOf(m.userId), m.userId, 12)}`}
                    value={m.role}
                    onChange={(e) =>
                      void run(
                        () => changeMemberRole(accountId, m.userId, e.target.value),
                        'Failed to change role',
                      )
                    }
                  >
                    {MEMBER_ROLES.map(([value, label]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </Select>
                ),
            },
            {
              header: 'Actions',
              cell: (m) =>
                m.role === 'owner' && !m.suspended ? null : (
                  <span className="flex gap-2">
                    {m.suspended ? (
                      <Button
                        size="sm"
                        variant="outline"
                        onClick={() =>
                          void run(
                            () => reinstateMember(accountId, m.userId),
                            'Failed to reinstate member',
                          )
                        }
                      >
                        {t('admin.reinstate')}
                      </Button>
                    ) : (
                      <Button
                        size="sm"
                        variant="outline"
                        onClick={() => setPending({ kind: 'suspend', member: m })}
                      >
                        {t('admin.suspend')}
                      </Button>
                    )}
                    <Button
                      size="sm"
                      variant="danger-outline"
                      onClick={() => setPending({ kind: 'remove', member: m })}
                    >
                      {t('admin.remove')}
                    </Button>
                  </span>
                ),
            },
          ]}
        />
      </LoadState>
      {pending && (
        <ConfirmDialog
          open
          onOpenChange={(open) => !open && setPending(null)}
          title={pending.kind === 'suspend' ? 'Suspend member' : 'Remove member'}
          description={
            pending.kind === 'suspend'
              ? `Suspend user ${shortName(pending.member.userId)}…? They will lose access until reinstated.`
              : `Remove user ${shortName(pending.member.userId)}…? This action cannot be undone.`
          }
          confirmLabel={pending.kind === 'suspend' ? 'Suspend' : 'Remove'}
          destructive
          onConfirm={() => {
            const { kind, member } = pending;
            return run(
              () =>
                kind === 'suspend'
                  ? suspendMember(accountId, member.userId)
                  : removeMember(accountId, member.userId),
              kind === 'suspend' ? 'Failed to suspend member' : 'Failed to remove member',
            );
          }}
        />
      )}
    </TabBody>
  );
}

function InviteRow({ accountId, onInvited }: { accountId: string; onInvited(): void }) {
  const [email, setEmail] = useState('');
  const [role, setRole] = useState('member');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  const invite = async () => {
    const address = email.trim();
    if (!address || busy) return;
    if (!isValidEmail(address)) {
      setMessage({ ok: false, text: 'Please enter a valid email address' });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await inviteMember(accountId, address, role);
      setMessage({ ok: true, text: 'Invitation sent successfully.' });
      setEmail('');
      onInvited();
    } catch (e) {
      setMessage({ ok: false, text: errorText(e) || 'Failed to send invitation' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <Input
          aria-label={t('admin.emailAddress')}
          placeholder={t('admin.colleagueExampleCom')}
          type="email"
          className="flex-1"
          value={email}
          onChange={(e) => setEmail(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void invite();
          }}
        />
        <Select aria-label={t('admin.role')} value={role} onChange={(e) => setRole(e.target.value)}>
          {INVITE_ROLES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </Select>
        <Button disabled={busy || !email.trim()} onClick={() => void invite()}>
          {busy ? 'Sending...' : 'Invite'}
        </Button>
      </div>
      {message && (
        <p
          role={message.ok ? 'status' : 'alert'}
          className={`text-sm ${message.ok ? 'text-bc-accent' : 'text-bc-danger'}`}
        >
          {message.text}
        </p>
      )}
    </div>
  );
}
