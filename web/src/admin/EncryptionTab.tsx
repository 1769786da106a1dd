// Encryption: the account's mode, its compliance key (health, provisioning
// and rotation) and the members' device keys with revocation.

import { useState } from 'react';

import { clipboard } from '../bridge/desktop';
import { MIN_PASSPHRASE, provisionComplianceKey } from '../crypto/compliance';
import { errorText } from '../lib/errors';
import { formatDate } from '../lib/format';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { FormError, Input, TextArea } from '../ui/Field';
import { Table } from '../ui/Table';
import {
  attribution,
  fetchEncryption,
  revokeDeviceKey,
  setEncryptionMode,
  type EncryptionData,
} from './api';
import { ENCRYPTION_MODES, type DeviceKey, type EncryptionMode } from './model';
import { ActionError, LoadState, SectionTitle, TabBody, useTabQuery, useWrites } from './parts';
import { adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

export function EncryptionTab({ accountId }: { accountId: string }) {
  const data = useTabQuery(
    adminKeys.encryption(accountId),
    () => fetchEncryption(accountId),
    'Failed to load encryption data',
  );
  return (
    <TabBody title={t('admin.encryption')}>
      <LoadState loading={data.loading} error={data.error}>
        {data.data && <Encryption accountId={accountId} data={data.data} reload={data.reload} />}
      </LoadState>
    </TabBody>
  );
}

function Encryption({
  accountId,
  data,
  reload,
}: {
  accountId: string;
  data: EncryptionData;
  reload(): Promise<void>;
}) {
  const { error, run } = useWrites(reload);
  const [provisioning, setProvisioning] = useState(false);
  const current = ENCRYPTION_MODES.find((m) => m.mode === data.status.mode)!;
  const key = data.complianceKey;

  return (
    <>
      <ActionError message={error} />
      <section className="flex flex-col gap-2">
        <SectionTitle>{t('admin.encryptionMode')}</SectionTitle>
        <p className="text-base">
          <span aria-hidden>{current.icon}</span> {current.label}
        </p>
        <div className="flex flex-wrap gap-2">
          {ENCRYPTION_MODES.map((m) => (
            <Button
              key={m.mode}
              size="sm"
              variant={m.mode === data.status.mode ? 'primary' : 'outline'}
              disabled={m.mode === data.status.mode}
              onClick={() =>
                void run(
                  () => setEncryptionMode(accountId, m.mode as EncryptionMode),
                  'Failed to change mode',
                )
              }
            >
              {m.icon} {m.label}
            </Button>
          ))}
        </div>
      </section>

      <section className="flex flex-col gap-2">
        <SectionTitle
          aside={
            <Button size="sm" variant="outline" onClick={() => setProvisioning(true)}>
              {key ? 'Rotate key' : 'Provision key'}
            </Button>
          }
        >
          {t('admin.complianceKey')}
        </SectionTitle>
        {key ? (
          <div className="flex flex-col gap-1 text-sm">
            <p>
              <span className="text-bc-text-muted">{t('admin.fingerprint')}</span>{' '}
              <span className="font-mono break-all">{key.fingerprint}</span>
            </p>
            <p>{t('admin.provisioned', { date: formatDate(key.createdAt) })}</p>
            {key.rotatedAt && <p>{t('admin.rotated', { date: formatDate(key.rotatedAt) })}</p>}
            <p>
              <span className="text-bc-text-muted">{t('admin.health')}</span>{' '}
              {key.healthStatus === 'active' ? t('admin.keyActive') : t('admin.keyWarning')}
            </p>
          </div>
        ) : (
          <p className="text-base text-bc-text-muted">{t('admin.noComplianceKeyProvisioned')}</p>
        )}
      </section>

      <section className="flex flex-col gap-2">
        <SectionTitle>{t('admin.deviceKeysCount', { count: data.deviceKeys.length })}</SectionTitle>
        <Table<DeviceKey>
          label={t('admin.deviceKeys')}
          rows={data.deviceKeys}
          rowKey={(k) => k.id}
          empty="No device keys registered."
          columns={[
            { header: 'Device', cell: (k) => `${k.deviceId.slice(0, 10)}…` },
            { header: 'Platform', cell: (k) => k.platform ?? '—' },
            {
              header: 'Fingerprint',
              cell: (k) => <span className="font-mono">{k.fingerprint}</span>,
            },
            {
              header: 'Status',
              cell: (k) =>
                k.revokedAt ? (
                  <Badge tone="danger">{t('admin.revoked')}</Badge>
                ) : (
                  <Badge tone="accent">{t('admin.active')}</Badge>
                ),
            },
            {
              header: '',
              cell: (k) =>
                !k.revokedAt && (
                  <Button
                    size="sm"
                    variant="danger-outline"
                    onClick={() =>
                      void run(() => revokeDeviceKey(accountId, k.id), 'Failed to revoke key')
                    }
                  >
                    {t('admin.revoke')}
                  </Button>
                ),
            },
          ]}
        />
      </section>
      {provisioning && (
        <ProvisionDialog
          accountId={accountId}
          rotation={!!key}
          onClose={() => {
            setProvisioning(false);
            void reload();
          }}
        />
      )}
    </>
  );
}

/**
 * Makes a new compliance key pair: the public half goes to the backend, the
 * private half comes back once as a passphrase-protected file for the
 * compliance officer, and is kept nowhere else.
 */
function ProvisionDialog({
  accountId,
  rotation,
  onClose,
}: {
  accountId: string;
  rotation: boolean;
  onClose(): void;
}) {
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [keyFile, setKeyFile] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const mismatch = repeat !== '' && repeat !== passphrase;
  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      const made = await provisionComplianceKey(accountId, passphrase, await attribution());
      setKeyFile(JSON.stringify(made.file, null, 2));
      setPassphrase('');
      setRepeat('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && !busy && onClose()}
      title={rotation ? 'Rotate compliance key' : 'Provision compliance key'}
      description={
        keyFile
          ? 'Keep this key file and its passphrase safe: they are the only way to read compliance copies. It is not stored anywhere else.'
          : `The private key is protected with this passphrase (at least ${MIN_PASSPHRASE} characters).${rotation ? ' Messages sealed for the current key stay readable only with its own file.' : ''}`
      }
      width={520}
      footer={
        keyFile ? (
          <>
            <Button
              variant="outline"
              onClick={() => void clipboard.writeText(keyFile).then(() => setCopied(true))}
            >
              {copied ? 'Copied' : 'Copy key file'}
            </Button>
            <Button onClick={onClose}>{t('admin.done')}</Button>
          </>
        ) : (
          <>
            <Button variant="outline" disabled={busy} onClick={onClose}>
              {t('common.cancel')}
            </Button>
            <Button
              disabled={busy || passphrase.length < MIN_PASSPHRASE || repeat !== passphrase}
              onClick={() => void create()}
            >
              {busy ? 'Creating…' : rotation ? 'Rotate' : 'Provision'}
            </Button>
          </>
        )
      }
    >
      {keyFile ? (
        <TextArea
          aria-label={t('admin.keyFile')}
          readOnly
          rows={8}
          value={keyFile}
          className="font-mono"
        />
      ) : (
        <div className="flex flex-col gap-2">
          <Input
            type="password"
            aria-label={t('admin.passphrase')}
            placeholder={t('admin.passphrase')}
            value={passphrase}
            onChange={(e) => setPassphrase(e.target.value)}
          />
          <Input
            type="password"
            aria-label={t('admin.repeatPassphrase')}
            placeholder={t('admin.repeatPassphrase')}
            value={repeat}
            onChange={(e) => setRepeat(e.target.value)}
          />
          <FormError>{mismatch ? 'The passphrases differ' : null}</FormError>
          <FormError>{error}</FormError>
        </div>
      )}
    </Dialog>
  );
}
