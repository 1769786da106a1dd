// Invitations: bulk invitation from a CSV file (preview, then send) and the
// account's invitations with resend and cancel.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Check } from 'lucide-react';
import { useRef, useState } from 'react';

import { errorText } from '../lib/errors';
import { formatDate } from '../lib/format';
import { Badge, type BadgeTone } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Table } from '../ui/Table';
import { cancelInvitation, previewBulkInvite, resendInvitation, sendBulkInvite } from './api';
import { invitationsQuery } from './queries';
import { csvSizeError, type BulkInviteResult, type CsvPreviewRow, type Invitation } from './model';
import { ActionError, LoadState, SectionTitle, TabBody, useWrites } from './parts';
import { useConfirm } from '../ui/useConfirm';
import { FileInput } from '../ui/Field';
import { adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

const STATUS_TONE: Record<string, BadgeTone> = { expired: 'danger', pending: 'warning' };

export function InvitationsTab({ accountId }: { accountId: string }) {
  return (
    <TabBody title={t('admin.invitations')}>
      <BulkInvite accountId={accountId} />
      <InvitationList accountId={accountId} />
    </TabBody>
  );
}

/** Previews longer than this draw only the rows in view. */
const PREVIEW_DRAWN_WHOLE = 300;

function BulkInvite({ accountId }: { accountId: string }) {
  const client = useQueryClient();
  const input = useRef<HTMLInputElement>(null);
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<CsvPreviewRow[] | null>(null);
  const [result, setResult] = useState<BulkInviteResult | null>(null);
  const [busy, setBusy] = useState<'preview' | 'send' | null>(null);
  const [error, setError] = useState<string | null>(null);

  const clear = () => {
    setFile(null);
    setPreview(null);
    setResult(null);
    setError(null);
    if (input.current) input.current.value = '';
  };
  const choose = (chosen: File | null) => {
    clear();
    if (!chosen) return;
    setFile(chosen);
    setError(csvSizeError(chosen.size));
  };
  const runPreview = async () => {
    if (!file) return;
    setBusy('preview');
    setError(null);
    setResult(null);
    try {
      setPreview(await previewBulkInvite(accountId, file));
    } catch (e) {
      setError(errorText(e) || 'Preview failed');
    } finally {
      setBusy(null);
    }
  };
  const send = async () => {
    if (!file) return;
    setBusy('send');
    setError(null);
    try {
      setResult(await sendBulkInvite(accountId, file));
      setPreview(null);
      await client.invalidateQueries({ queryKey: adminKeys.invitations(accountId) });
    } catch (e) {
      setError(errorText(e) || 'Bulk invite failed');
    } finally {
      setBusy(null);
    }
  };
  const valid = preview?.filter((r) => r.status === 'valid').length ?? 0;

  return (
    <section className="flex flex-col gap-2 rounded-md border border-bc-border p-4">
      <SectionTitle>{t('admin.bulkInviteViaCsv')}</SectionTitle>
      <p className="text-sm text-bc-text-muted">{t('admin.uploadACsvWith')}</p>
      <div className="flex items-center gap-2">
        <FileInput
          ref={input}
          accept=".csv,text/csv"
          aria-label={t('admin.csvFile')}
          onChange={(e) => choose(e.target.files?.[0] ?? null)}
        />
        <Button variant="outline" size="sm" onClick={() => input.current?.click()}>
          {file ? file.name : 'Select CSV'}
        </Button>
        <Button
          size="sm"
          disabled={!file || busy !== null || !!csvSizeError(file.size)}
          onClick={() => void runPreview()}
        >
          {busy === 'preview' ? 'Validating…' : 'Preview'}
        </Button>
        <Button size="sm" variant="ghost" disabled={busy !== null} onClick={clear}>
          {t('admin.clear')}
        </Button>
      </div>
      <ActionError message={error} />
      {result && (
        <p role="status" className="text-base">
          {t('admin.invitationResult', {
            issued: result.issued,
            skipped: result.skipped,
            failed: result.failed,
          })}
        </p>
      )}
      {preview && (
        <>
          <Table<CsvPreviewRow>
            label={t('admin.preview')}
            rows={preview}
            // A file may list the same address twice: rows are keyed by position.
            rowKey={(_, i) => String(i)}
            virtualAfter={PREVIEW_DRAWN_WHOLE}
            columns={[
              { header: 'Email', cell: (r) => r.email },
              { header: 'Name', cell: (r) => r.displayName },
              { header: 'Role', cell: (r) => r.role },
              {
                header: 'Status',
                cell: (r) =>
                  r.status === 'valid' ? (
                    <Check size={14} aria-label={t('admin.valid')} className="text-bc-accent" />
                  ) : (
                    <span className="text-bc-danger">{r.reason || r.status}</span>
                  ),
              },
            ]}
          />
          <div className="flex gap-2">
            <Button size="sm" disabled={valid === 0 || busy !== null} onClick={() => void send()}>
              {busy === 'send' ? 'Sending…' : `Send ${valid} invitations`}
            </Button>
            <Button size="sm" variant="outline" onClick={() => setPreview(null)}>
              {t('common.cancel')}
            </Button>
          </div>
        </>
      )}
    </section>
  );
}

function InvitationList({ accountId }: { accountId: string }) {
  const client = useQueryClient();
  const invitations = useQuery(invitationsQuery(accountId));
  const { error, run: act } = useWrites(() =>
    client.invalidateQueries({ queryKey: adminKeys.invitations(accountId) }),
  );
  const { ask, dialog } = useConfirm();

  return (
    <LoadState
      loading={invitations.isLoading}
      loadingText={t('admin.loading')}
      error={invitations.error ? errorText(invitations.error) : null}
    >
      <ActionError message={error} />
      <Table<Invitation>
        label={t('admin.invitations')}
        rows={invitations.data ?? []}
        rowKey={(i) => i.id}
        empty="No invitations found."
        columns={[
          { header: 'Email', cell: (i) => i.email },
          { header: 'Role', cell: (i) => i.role },
          {
            header: 'Status',
            cell: (i) => <Badge tone={STATUS_TONE[i.status] ?? 'muted'}>{i.status}</Badge>,
          },
          { header: 'Created', cell: (i) => formatDate(i.createdAt) },
          {
            header: 'Actions',
            cell: (i) =>
              i.status === 'expired' ? (
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() => void act(() => resendInvitation(i.id))}
                >
                  {t('admin.resend')}
                </Button>
              ) : i.status === 'pending' ? (
                <Button
                  size="sm"
                  variant="danger-outline"
                  onClick={() =>
                    ask({
                      title: t('admin.cancelInvitationTitle'),
                      description: t('admin.cancelInvitationEffect', { email: i.email }),
                      confirmLabel: t('admin.cancelInvitation'),
                      destructive: true,
                      onConfirm: () => act(() => cancelInvitation(i.id)),
                    })
                  }
                >
                  {t('common.cancel')}
                </Button>
              ) : null,
          },
        ]}
      />
      {dialog}
    </LoadState>
  );
}
