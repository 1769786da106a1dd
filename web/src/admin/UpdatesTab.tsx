// Updates: the release summary, the critical release's grace period, the
// update policy and the release queue with approval and rejection.

import { Fragment, useState } from 'react';

import { useNow } from '../lib/useNow';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { TextArea } from '../ui/Field';
import { Markdown } from '../ui/Markdown';
import {
  approveRelease,
  fetchUpdateData,
  rejectRelease,
  setUpdatePolicy,
  type UpdateData,
} from './api';
import {
  releaseSummary,
  timeLeft,
  timeLeftText,
  UPDATE_MODES,
  type Release,
  type UpdateMode,
} from './model';
import {
  ActionError,
  Cards,
  LoadState,
  SectionTitle,
  StatCard,
  TabBody,
  useTabQuery,
} from './parts';
import { errorText } from '../lib/errors';
import { useConfirm } from '../ui/useConfirm';
import { openLink } from '../lib/links';
import { adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

const STATUS_TONE = { approved: 'accent', rejected: 'danger' } as const;

/** What each policy means for the members, said before it is chosen. */
const UPDATE_EFFECTS: Record<UpdateMode, string> = {
  auto: 'Members are offered every new release as soon as it is out, except releases you reject.',
  admin_gated:
    'Members are offered a release only after an administrator approves it here; until then it waits in the release queue.',
  disabled:
    'Members are offered no updates at all, and the app refuses to install any. Use this when updates are managed by your device management.',
};

export function UpdatesTab({ accountId }: { accountId: string }) {
  const data = useTabQuery(
    adminKeys.updates(accountId),
    () => fetchUpdateData(accountId),
    'Failed to load update data',
  );
  return (
    <TabBody title={t('admin.updatesTitle')}>
      <LoadState loading={data.loading} error={data.error}>
        {data.data && <Updates accountId={accountId} data={data.data} reload={data.reload} />}
      </LoadState>
    </TabBody>
  );
}

function Updates({
  accountId,
  data,
  reload,
}: {
  accountId: string;
  data: UpdateData;
  reload(): Promise<void>;
}) {
  const summary = releaseSummary(data.releases);
  const mode = data.mode;
  const [open, setOpen] = useState<string | null>(null);
  const [rejecting, setRejecting] = useState<string | null>(null);
  // The release being decided, so its buttons wait and a second click does nothing.
  const [deciding, setDeciding] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { ask, dialog } = useConfirm();

  // The policy shown is the one read back after the change, whatever happened.
  const choose = (next: (typeof UPDATE_MODES)[number]) =>
    ask({
      title: t('admin.updatePolicyTitle', { mode: next.label }),
      description: UPDATE_EFFECTS[next.mode],
      confirmLabel: t('admin.changePolicy'),
      destructive: next.mode === 'disabled',
      onConfirm: async () => {
        try {
          await setUpdatePolicy(accountId, next.mode);
        } finally {
          await reload();
        }
      },
    });
  const decide = async (releaseId: string, action: () => Promise<unknown>) => {
    if (deciding) return;
    setDeciding(releaseId);
    setError(null);
    try {
      await action();
      setRejecting(null);
    } catch (e) {
      setError(errorText(e) || t('admin.decideFailed'));
    } finally {
      setDeciding(null);
      await reload();
    }
  };

  return (
    <>
      <Cards>
        <StatCard label={t('admin.currentVersion')} value={summary.currentVersion} />
        <StatCard label={t('admin.pending')} value={summary.pendingCount} />
        <StatCard
          label={t('admin.policy')}
          value={UPDATE_MODES.find((m) => m.mode === mode)?.mode ?? 'Unknown'}
        />
        {summary.criticalPending && <GraceCard deadline={summary.graceDeadline} />}
      </Cards>
      {summary.criticalPending && summary.graceDeadline && (
        <GraceBanner deadline={summary.graceDeadline} />
      )}

      <div className="flex flex-col gap-2">
        <SectionTitle>{t('admin.updatePolicy')}</SectionTitle>
        <div className="flex gap-2" role="group" aria-label={t('admin.updatePolicy')}>
          {UPDATE_MODES.map((m) => (
            <Button
              variant="row"
              size="none"
              key={m.mode}
              type="button"
              aria-pressed={m.mode === mode}
              onClick={() => m.mode !== mode && choose(m)}
              className={`h-8 rounded-md border px-3.5 text-base font-medium ${
                m.mode === mode
                  ? 'border-[#2d7a3b] bg-[#2d7a3b] text-white'
                  : 'border-(--bc-choice-border) bg-transparent text-(--bc-choice-text)'
              }`}
            >
              {m.label}
            </Button>
          ))}
        </div>
        <p className="text-sm text-bc-text-muted">
          {UPDATE_MODES.find((m) => m.mode === mode)?.explanation}
        </p>
      </div>

      <div className="flex flex-col gap-2">
        <SectionTitle>{t('admin.releaseQueue')}</SectionTitle>
        <ActionError message={error} />
        <ReleaseQueue
          releases={data.releases}
          open={open}
          deciding={deciding}
          onToggle={(id) => setOpen((o) => (o === id ? null : id))}
          onApprove={(id) => void decide(id, () => approveRelease(id))}
          onReject={setRejecting}
        />
      </div>
      {rejecting && (
        <RejectBox
          busy={deciding === rejecting}
          onCancel={() => setRejecting(null)}
          onReject={(reason) => void decide(rejecting, () => rejectRelease(rejecting, reason))}
        />
      )}
      {dialog}
    </>
  );
}

function GraceCard({ deadline }: { deadline: string | null }) {
  const now = useNow(60_000);
  return (
    <StatCard
      label={t('admin.criticalUpdate')}
      tone="danger"
      value={deadline ? timeLeftText(timeLeft(deadline, now)) : 'Grace period active'}
    />
  );
}

function GraceBanner({ deadline }: { deadline: string }) {
  const left = timeLeft(deadline, useNow(60_000));
  return (
    <div
      role="alert"
      className="rounded-md border border-bc-danger/40 bg-bc-danger-light px-3 py-2 text-sm text-bc-danger"
    >
      {left <= 0 ? t('admin.graceExpired') : t('admin.graceLeft', { left: timeLeftText(left) })}
    </div>
  );
}

function ReleaseQueue({
  releases,
  open,
  deciding,
  onToggle,
  onApprove,
  onReject,
}: {
  releases: Release[];
  open: string | null;
  deciding: string | null;
  onToggle(id: string): void;
  onApprove(id: string): void;
  onReject(id: string): void;
}) {
  if (!releases.length)
    return <p className="text-base text-bc-text-muted">{t('admin.noReleasesDetected')}</p>;
  return (
    <div className="overflow-x-auto rounded-md border border-bc-border">
      <table
        aria-label={t('admin.releaseQueue')}
        className="w-full border-collapse text-left text-sm"
      >
        <thead className="bg-bc-surface-alt text-xs text-bc-text-muted">
          <tr>
            {['Version', 'Critical', 'Status', 'Actions'].map((h) => (
              <th key={h} scope="col" className="px-3 py-2 font-medium">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {releases.map((r) => (
            <Fragment key={r.id}>
              <tr className="border-t border-bc-border-light">
                <td className="px-3 py-2">
                  {r.releaseNotes ? (
                    <Button
                      variant="row"
                      size="none"
                      title={t('admin.toggleChangelog')}
                      aria-expanded={open === r.id}
                      className="font-medium underline decoration-dotted"
                      onClick={() => onToggle(r.id)}
                    >
                      {r.releaseVersion}
                    </Button>
                  ) : (
                    r.releaseVersion
                  )}
                </td>
                <td className="px-3 py-2">
                  {r.isCritical ? <Badge tone="danger">{t('admin.critical')}</Badge> : '—'}
                </td>
                <td className="px-3 py-2">
                  <Badge tone={STATUS_TONE[r.status as keyof typeof STATUS_TONE] ?? 'warning'}>
                    {r.status}
                  </Badge>
                </td>
                <td className="px-3 py-2">
                  {r.status === 'pending' && (
                    <span className="flex gap-2">
                      <Button
                        size="sm"
                        disabled={deciding !== null}
                        onClick={() => onApprove(r.id)}
                      >
                        {deciding === r.id ? t('admin.deciding') : t('admin.approve')}
                      </Button>
                      <Button
                        size="sm"
                        variant="danger-outline"
                        disabled={deciding !== null}
                        onClick={() => onReject(r.id)}
                      >
                        {t('admin.reject')}
                      </Button>
                    </span>
                  )}
                </td>
              </tr>
              {open === r.id && r.releaseNotes && (
                <tr className="bg-bc-surface-alt">
                  <td colSpan={4} className="px-4 py-3">
                    <Markdown onOpenLink={openLink} text={r.releaseNotes} />
                  </td>
                </tr>
              )}
            </Fragment>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function RejectBox({
  busy,
  onCancel,
  onReject,
}: {
  busy: boolean;
  onCancel(): void;
  onReject(reason: string): void;
}) {
  const [reason, setReason] = useState('');
  return (
    <div className="flex flex-col gap-2 rounded-md border border-bc-danger/40 p-4">
      <SectionTitle>{t('admin.rejectRelease')}</SectionTitle>
      <TextArea
        aria-label={t('admin.reasonRequired')}
        placeholder={t('admin.reasonRequired')}
        rows={2}
        value={reason}
        onChange={(e) => setReason(e.target.value)}
      />
      <div className="flex gap-2">
        <Button variant="danger" disabled={busy || !reason.trim()} onClick={() => onReject(reason)}>
          {busy ? t('admin.deciding') : t('admin.reject')}
        </Button>
        <Button variant="outline" disabled={busy} onClick={onCancel}>
          {t('common.cancel')}
        </Button>
      </div>
    </div>
  );
}
