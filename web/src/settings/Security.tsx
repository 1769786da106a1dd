// The user's security key on this device, and linking a new device to it:
// the code the new device shows is typed here, and only the device with
// that code gets the key.

import { useEffect, useState } from 'react';

import { approveDeviceLink, identity, resetSecurityKey } from '../crypto';
import { useConfirm } from '../ui/useConfirm';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { useKeyStatus } from '../state/keyStatus';
import { Button } from '../ui/Button';
import { Input } from '../ui/Field';
import { t } from '../ui/i18n';

export function SecuritySection() {
  const access = useSessionAccess();
  const me = access.user.id;
  const waiting = useKeyStatus((s) => s.linkCode);
  const confirm = useConfirm();
  const [held, setHeld] = useState<boolean | null>(null);
  const [code, setCode] = useState('');
  const [state, setState] = useState<
    { kind: 'idle' } | { kind: 'busy' } | { kind: 'done' } | { kind: 'error'; message: string }
  >({ kind: 'idle' });

  useEffect(() => {
    let live = true;
    const read = () =>
      identity.ownPrivateJwk(me).then(
        (jwk) => live && setHeld(!!jwk),
        () => live && setHeld(false),
      );
    void read();
    const stop = identity.subscribe(() => void read());
    return () => {
      live = false;
      stop();
    };
  }, [me, waiting]);

  const link = async () => {
    setState({ kind: 'busy' });
    try {
      await approveDeviceLink(code);
      setCode('');
      setState({ kind: 'done' });
    } catch (e) {
      setState({ kind: 'error', message: errorText(e) });
    }
  };

  if (held === null) return null;
  if (!held) {
    return (
      <div className="flex flex-col gap-2 text-base">
        <p>{t('security.keyMissing')}</p>
        {waiting && (
          <p className="text-sm text-bc-text-muted">
            {t('security.waiting')}{' '}
            <code data-link-code="" className="font-mono font-semibold text-bc-text">
              {waiting}
            </code>
          </p>
        )}
        <div>
          <Button
            size="sm"
            variant="outline"
            onClick={() =>
              confirm.ask({
                title: t('security.startOver'),
                description: t('security.startOverEffects'),
                confirmLabel: t('security.startOver'),
                destructive: true,
                onConfirm: resetSecurityKey,
              })
            }
          >
            {t('security.startOver')}
          </Button>
        </div>
        {confirm.dialog}
      </div>
    );
  }
  return (
    <form
      className="flex flex-col items-start gap-2 text-base"
      onSubmit={(e) => {
        e.preventDefault();
        if (code.trim()) void link();
      }}
    >
      <p>{t('security.keyHeld')}</p>
      <p className="text-sm text-bc-text-muted">{t('security.linkIntro')}</p>
      <div className="flex items-center gap-2">
        <Input
          aria-label={t('security.linkCode')}
          placeholder={t('security.codePlaceholder')}
          value={code}
          onChange={(e) => {
            setCode(e.target.value);
            if (state.kind !== 'busy') setState({ kind: 'idle' });
          }}
          className="w-[18rem] font-mono"
        />
        <Button type="submit" size="sm" disabled={!code.trim() || state.kind === 'busy'}>
          {state.kind === 'busy' ? t('security.linking') : t('security.link')}
        </Button>
      </div>
      {state.kind === 'done' && (
        <p role="status" className="text-sm text-bc-accent">
          {t('security.linked')}
        </p>
      )}
      {state.kind === 'error' && (
        <p role="alert" className="text-sm text-bc-danger">
          {state.message}
        </p>
      )}
    </form>
  );
}
