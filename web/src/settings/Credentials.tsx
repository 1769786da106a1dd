// The three tokens the native keychain keeps. A stored value is never
// shown: a set credential reads "••••••••".

import { useEffect, useRef, useState } from 'react';

import { keychain } from '../bridge/commands';
import { errorText } from '../lib/errors';
import { Button } from '../ui/Button';
import { Input } from '../ui/Field';
import { t } from '../ui/i18n';
import { useConfirm } from '../ui/useConfirm';

export interface CredentialDef {
  label: string;
  read(): Promise<string | null>;
  write(value: string): Promise<unknown>;
  remove(): Promise<unknown>;
}

export const CREDENTIALS: CredentialDef[] = [
  {
    label: 'Brindlecot API Key',
    read: keychain.getApiKey,
    write: keychain.setApiKey,
    remove: keychain.deleteApiKey,
  },
  {
    label: 'Anthropic Token',
    read: keychain.getAnthropicToken,
    write: keychain.setAnthropicToken,
    remove: keychain.deleteAnthropicToken,
  },
  {
    label: 'OpenAI Token',
    read: keychain.getOpenaiToken,
    write: keychain.setOpenaiToken,
    remove: keychain.deleteOpenaiToken,
  },
];

export const MASK = '••••••••';

export function CredentialsSection({
  credentials = CREDENTIALS,
}: {
  credentials?: CredentialDef[];
}) {
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-bc-text-muted">{t('settings.storedSecurelyInYour')}</p>
      {credentials.map((c) => (
        <CredentialRow key={c.label} credential={c} />
      ))}
    </div>
  );
}

function CredentialRow({ credential }: { credential: CredentialDef }) {
  const [isSet, setIsSet] = useState(false);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { ask, dialog } = useConfirm();
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    credential.read().then(
      (v) => live && setIsSet(!!v),
      () => live && setIsSet(false),
    );
    return () => {
      live = false;
    };
  }, [credential]);

  useEffect(() => {
    if (editing) field.current?.focus();
  }, [editing]);

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await credential.write(value.trim());
      setIsSet(true);
      setEditing(false);
      setValue('');
    } catch (e) {
      // The field stays open, with what was typed, for another try.
      setError(t('settings.credentialSaveFailed', { error: errorText(e) || 'unknown error' }));
    } finally {
      setSaving(false);
    }
  };

  // The dialog shows a failure and stays open.
  const remove = () =>
    ask({
      title: t('settings.removeCredentialTitle', { name: credential.label }),
      description: t('settings.removeCredentialEffect'),
      confirmLabel: t('settings.remove'),
      destructive: true,
      onConfirm: async () => {
        await credential.remove();
        setIsSet(false);
      },
    });

  return (
    <div className="flex flex-col gap-2" data-credential={credential.label}>
      <div className="flex items-center gap-3 text-base">
        <span className="w-44 font-medium">{credential.label}</span>
        <span className="flex-1 font-mono text-bc-text-muted">{isSet ? MASK : 'Not set'}</span>
        {!editing && (
          <Button size="sm" variant="outline" onClick={() => setEditing(true)}>
            {isSet ? 'Update' : 'Set'}
          </Button>
        )}
        {isSet && !editing && (
          <Button size="sm" variant="danger-outline" onClick={remove}>
            {t('settings.remove')}
          </Button>
        )}
      </div>
      {editing && (
        <form
          className="flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Input
            ref={field}
            type="password"
            autoComplete="off"
            aria-label={credential.label}
            placeholder={t('settings.pasteToken')}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            className="flex-1"
          />
          <Button type="submit" size="sm" disabled={!value.trim() || saving}>
            {t('common.save')}
          </Button>
          <Button
            size="sm"
            variant="ghost"
            onClick={() => {
              setEditing(false);
              setValue('');
              setError(null);
            }}
          >
            {t('common.cancel')}
          </Button>
        </form>
      )}
      {error && (
        <p role="alert" className="text-sm text-bc-danger">
          {error}
        </p>
      )}
      {dialog}
    </div>
  );
}
