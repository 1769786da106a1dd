// The user's security key on this device, and linking a new device to it:
// the code the new device shows is typed here, and only the device with
// that code gets the key.

import { useEffect, useRef, useState } from 'react';

import {
  approveDeviceLink,
  identity,
  resetSecurityKey,
  restoreFromRecoveryFile,
  saveRecoveryFile,
} from '../crypto';
import { MIN_PASSPHRASE } from '../crypto/compliance';
import { useConfirm } from '../ui/useConfirm';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { useKeyStatus } from '../state/keyStatus';
import { Button } from '../ui/Button';
import { FileInput, Input } from '../ui/Field';
import { t } from '../ui/i18n';

export function SecuritySection() {
  const access = useSessionAccess();
  const me = access.user.id;
  const waiting = useKeyStatus((s) => s.linkCode);
  const confirm = useConfirm();
  const [held, setHeld] = useState<boolean | null>(null);
  const [code, setCode] = useState('');
  const [state, setState] = useState<Step>({ kind: 'idle' });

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
      setState({ kind: 'done', note: t('security.linked') });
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
        <RestoreRecovery />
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
      <StepNote step={state} />
      <SaveRecovery />
    </form>
  );
}

type Step =
  | { kind: 'idle' }
  | { kind: 'busy' }
  | { kind: 'done'; note: string }
  | { kind: 'error'; message: string };

function StepNote({ step }: { step: Step }) {
  if (step.kind === 'done')
    return (
      <p role="status" className="text-sm text-bc-accent">
        {step.note}
      </p>
    );
  if (step.kind === 'error')
    return (
      <p role="alert" className="text-sm text-bc-danger">
        {step.message}
      </p>
    );
  return null;
}

/** A recovery file of the key, under a passphrase typed twice. */
function SaveRecovery() {
  const [open, setOpen] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [step, setStep] = useState<Step>({ kind: 'idle' });
  const problem =
    passphrase.length < MIN_PASSPHRASE
      ? t('security.passphraseTooShort', { count: MIN_PASSPHRASE })
      : passphrase !== repeat
        ? t('security.passphrasesDiffer')
        : null;
  const save = async () => {
    setStep({ kind: 'busy' });
    try {
      const path = await saveRecoveryFile(passphrase);
      if (path === null) return setStep({ kind: 'idle' });
      setPassphrase('');
      setRepeat('');
      setOpen(false);
      setStep({ kind: 'done', note: t('security.recoverySaved', { path }) });
    } catch (e) {
      setStep({ kind: 'error', message: errorText(e) });
    }
  };
  return (
    <div data-recovery-save="" className="mt-2 flex flex-col items-start gap-2">
      <p className="text-sm text-bc-text-muted">{t('security.recoveryIntro')}</p>
      {open ? (
        <div className="flex flex-wrap items-center gap-2">
          <Input
            type="password"
            aria-label={t('security.recoveryPassphrase')}
            placeholder={t('security.recoveryPassphrase')}
            value={passphrase}
            onChange={(e) => setPassphrase(e.target.value)}
            className="w-[14rem]"
          />
          <Input
            type="password"
            aria-label={t('security.recoveryRepeat')}
            placeholder={t('security.recoveryRepeat')}
            value={repeat}
            onChange={(e) => setRepeat(e.target.value)}
            className="w-[14rem]"
          />
          <Button
            type="button"
            size="sm"
            disabled={!!problem || step.kind === 'busy'}
            onClick={() => void save()}
          >
            {t('security.saveRecovery')}
          </Button>
          {passphrase && problem && <p className="w-full text-xs text-bc-text-muted">{problem}</p>}
        </div>
      ) : (
        <Button type="button" size="sm" variant="outline" onClick={() => setOpen(true)}>
          {t('security.saveRecovery')}
        </Button>
      )}
      <StepNote step={step} />
    </div>
  );
}

/** The key restored from a recovery file (its passphrase). */
function RestoreRecovery() {
  const picker = useRef<HTMLInputElement>(null);
  const [text, setText] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [step, setStep] = useState<Step>({ kind: 'idle' });
  const restore = async () => {
    if (!text) return;
    setStep({ kind: 'busy' });
    try {
      await restoreFromRecoveryFile(text, passphrase);
      setPassphrase('');
      setStep({ kind: 'done', note: t('security.recoveryRestored') });
    } catch (e) {
      setStep({ kind: 'error', message: errorText(e) });
    }
  };
  return (
    <div data-recovery-restore="" className="flex flex-col items-start gap-2">
      <p className="text-sm text-bc-text-muted">{t('security.restoreIntro')}</p>
      <div className="flex flex-wrap items-center gap-2">
        <FileInput
          ref={picker}
          accept="application/json,.json"
          aria-label={t('security.recoveryFile')}
          onChange={(e) => {
            const file = e.target.files?.[0];
            if (!file) return;
            setName(file.name);
            setStep({ kind: 'idle' });
            file
              .text()
              .then(setText, (err: unknown) => setStep({ kind: 'error', message: errorText(err) }));
          }}
        />
        <Button type="button" size="sm" variant="outline" onClick={() => picker.current?.click()}>
          {name || t('security.chooseRecoveryFile')}
        </Button>
        {name && (
          <>
            <Input
              type="password"
              aria-label={t('security.recoveryPassphrase')}
              placeholder={t('security.recoveryPassphrase')}
              value={passphrase}
              onChange={(e) => setPassphrase(e.target.value)}
              className="w-[14rem]"
            />
            <Button
              type="button"
              size="sm"
              disabled={!text || !passphrase || step.kind === 'busy'}
              onClick={() => void restore()}
            >
              {t('security.restore')}
            </Button>
          </>
        )}
      </div>
      <StepNote step={step} />
    </div>
  );
}
