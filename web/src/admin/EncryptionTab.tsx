// Encryption: the account's mode, its compliance key (health, provisioning
// and rotation) and the members' device keys with revocation.

import { useState } from 'react';

import { files } from '../bridge/desktop';
import { vouchForComplianceKey } from '../crypto';
import {
  keyFileName,
  MIN_PASSPHRASE,
  prepareComplianceKey,
  recordComplianceKey,
  type PreparedComplianceKey,
} from '../crypto/compliance';
import { messageClipboard } from '../lib/clipboard';
import { useSessionAccess } from '../session/access';
import { errorText, logFailure } from '../lib/errors';
import { formatDate } from '../lib/format';
import { Badge } from '../ui/Badge';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Checkbox, FormError, Input, TextArea } from '../ui/Field';
import { useConfirm } from '../ui/useConfirm';
import { Table } from '../ui/Table';
import {
  attribution,
  fetchEncryption,
  revokeDeviceKey,
  setEncryptionMode,
  type EncryptionData,
} from './api';
import {
  COMPLIANCE_DEVICE_ID,
  ENCRYPTION_MODES,
  type DeviceKey,
  type EncryptionMode,
} from './model';
import { ActionError, LoadState, SectionTitle, TabBody, useTabQuery, useWrites } from './parts';
import { adminKeys } from '../data/keys';
import { t } from '../ui/i18n';

/** How long a copied key file stays on the clipboard. */
export const KEY_CLIPBOARD_SECONDS = 120;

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

/** What a change to each mode means for the members, said before it is made. */
const MODE_EFFECTS: Record<EncryptionMode, string> = {
  rls_only:
    'New messages are stored readable by the service, protected by its access rules only. Messages encrypted before stay encrypted.',
  full_e2ee:
    'New messages in team chats and direct messages are end-to-end encrypted: only the members’ devices can read them, and no compliance copy is kept.',
  compliance_e2ee:
    'New messages are end-to-end encrypted, and a copy of each is sealed for the compliance key, which the holder of its key file can read.',
};

function Encryption({
  accountId,
  data,
  reload,
}: {
  accountId: string;
  data: EncryptionData;
  reload(): Promise<void>;
}) {
  const access = useSessionAccess();
  const { error, run } = useWrites(reload);
  const { ask, dialog } = useConfirm();
  const [provisioning, setProvisioning] = useState(false);
  const current = ENCRYPTION_MODES.find((m) => m.mode === data.status.mode)!;
  const key = data.complianceKey;
  const owner = (userId: string) => {
    const m = access.memberById.get(userId);
    return m
      ? `${m.name || m.email}${m.name && m.email ? ` (${m.email})` : ''}`
      : userId.slice(0, 8);
  };

  const changeMode = (mode: EncryptionMode, label: string) =>
    ask({
      title: t('admin.changeModeTitle', { mode: label }),
      description: MODE_EFFECTS[mode],
      confirmLabel: t('admin.changeMode'),
      destructive: mode === 'rls_only',
      onConfirm: () => run(() => setEncryptionMode(accountId, mode), 'Failed to change mode'),
    });

  return (
    <>
      <ActionError message={error} />
      <section className="flex flex-col gap-2">
        <SectionTitle>{t('admin.encryptionMode')}</SectionTitle>
        <p className="text-base">
          <span aria-hidden>{current.icon}</span> {current.label}
        </p>
        <div className="flex flex-wrap gap-2">
          {ENCRYPTION_MODES.map((m) => {
            const needsKey = m.mode === 'compliance_e2ee' && !key;
            return (
              <Button
                key={m.mode}
                size="sm"
                variant={m.mode === data.status.mode ? 'primary' : 'outline'}
                disabled={m.mode === data.status.mode || needsKey}
                title={needsKey ? t('admin.modeNeedsKey') : undefined}
                onClick={() => changeMode(m.mode, m.label)}
              >
                {m.icon} {m.label}
              </Button>
            );
          })}
        </div>
        {!key && <p className="text-sm text-bc-text-muted">{t('admin.modeNeedsKey')}</p>}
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
            {
              header: 'Owner',
              cell: (k) =>
                k.deviceId === COMPLIANCE_DEVICE_ID ? t('admin.complianceKey') : owner(k.userId),
            },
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
                !k.revokedAt &&
                k.deviceId !== COMPLIANCE_DEVICE_ID && (
                  <Button
                    size="sm"
                    variant="danger-outline"
                    onClick={() =>
                      ask({
                        title: t('admin.revokeKeyTitle'),
                        description: t('admin.revokeKeyEffect', { owner: owner(k.userId) }),
                        confirmLabel: t('admin.revoke'),
                        destructive: true,
                        onConfirm: () =>
                          run(() => revokeDeviceKey(accountId, k.id), 'Failed to revoke key'),
                      })
                    }
                  >
                    {t('admin.revoke')}
                  </Button>
                ),
            },
          ]}
        />
      </section>
      {dialog}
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

type Kept = 'saved' | 'copied' | null;

/**
 * Makes a new compliance key pair. The private half comes back once, as a
 * passphrase-protected file for the compliance officer, and is kept
 * nowhere else: so the dialog stays open until the file was saved (or
 * copied, and the owner says it is kept), and only then is the public half
 * recorded as the account's key.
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
  const [prepared, setPrepared] = useState<PreparedComplianceKey | null>(null);
  const [kept, setKept] = useState<Kept>(null);
  const [savedTo, setSavedTo] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [recorded, setRecorded] = useState(false);

  const keyFile = prepared ? JSON.stringify(prepared.file, null, 2) : null;
  const mismatch = repeat !== '' && repeat !== passphrase;
  const mayRecord = kept === 'saved' || (kept === 'copied' && confirmed);
  // Before the key exists nothing is lost by closing, nor once it is recorded.
  const closable = !busy && (!prepared || recorded);

  const attempt = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e) || t('admin.keyStepFailed'));
    } finally {
      setBusy(false);
    }
  };
  const create = () =>
    attempt(async () => {
      setPrepared(await prepareComplianceKey(accountId, passphrase));
      setPassphrase('');
      setRepeat('');
    });
  const save = () =>
    attempt(async () => {
      if (!prepared || !keyFile) return;
      const result = await files.saveText(keyFileName(prepared.file), keyFile);
      if (result.saved) {
        setKept('saved');
        setSavedTo(result.path ?? null);
      }
    });
  const copy = () =>
    attempt(async () => {
      if (!keyFile) return;
      if (!(await messageClipboard.copy(keyFile, KEY_CLIPBOARD_SECONDS)))
        throw new Error(t('admin.keyCopyFailed'));
      if (kept !== 'saved') setKept('copied');
    });
  const record = () =>
    attempt(async () => {
      if (!prepared) return;
      await recordComplianceKey(accountId, prepared, await attribution());
      // Members' devices seal mode-3 copies to a key someone they trust vouched for (an
      // unsigned one only when it is the first they see): a failure is not the record's.
      try {
        await vouchForComplianceKey(accountId);
      } catch (e) {
        logFailure('[admin] Signing the compliance key failed')(e);
      }
      setRecorded(true);
    });

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && closable && onClose()}
      dismissible={closable}
      title={rotation ? 'Rotate compliance key' : 'Provision compliance key'}
      description={
        recorded
          ? t('admin.keyRecorded')
          : keyFile
            ? t('admin.keepKeyFile')
            : `The private key is protected with this passphrase (at least ${MIN_PASSPHRASE} characters).${rotation ? ' Messages sealed for the current key stay readable only with its own file.' : ''}`
      }
      width={540}
      footer={
        recorded ? (
          <Button onClick={onClose}>{t('admin.done')}</Button>
        ) : keyFile ? (
          <>
            <Button variant="outline" disabled={busy} onClick={() => void copy()}>
              {kept === 'copied' ? t('admin.copiedKeyFile') : t('admin.copyKeyFile')}
            </Button>
            <Button variant="outline" disabled={busy} onClick={() => void save()}>
              {t('admin.saveKeyFile')}
            </Button>
            <Button disabled={busy || !mayRecord} onClick={() => void record()}>
              {busy ? t('admin.recording') : t('admin.recordKey')}
            </Button>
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
      {recorded ? null : keyFile ? (
        <div className="flex flex-col gap-2">
          <TextArea
            aria-label={t('admin.keyFile')}
            readOnly
            rows={8}
            value={keyFile}
            className="font-mono"
          />
          {savedTo && (
            <p role="status" className="text-sm text-bc-accent">
              {t('admin.keySavedTo', { path: savedTo })}
            </p>
          )}
          {kept === 'copied' && (
            <label className="flex items-center gap-2 text-sm">
              <Checkbox checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
              {t('admin.keyKeptConfirm', { seconds: KEY_CLIPBOARD_SECONDS })}
            </label>
          )}
          {!mayRecord && <p className="text-sm text-bc-text-muted">{t('admin.keyKeepFirst')}</p>}
          <FormError>{error}</FormError>
        </div>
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
