// How far the user trusts the people of a conversation: a notice when a
// person's security key changed (sending to them waits until the user
// accepts it) or when they added a device signed by their key, "Verify"
// with the safety number both sides compare, and the mark of a verified
// person.

import { ShieldAlert, ShieldCheck } from 'lucide-react';
import { useEffect, useState } from 'react';

import { identity, type EncryptionMode } from '../crypto';
import type { PersonTrust } from '../crypto/identity';
import { errorText } from '../lib/errors';
import { useSessionAccess } from '../session/access';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { t } from '../ui/i18n';

/** The trust of these people, kept current as pins and keys change. */
export function usePeopleTrust(userIds: readonly string[]): ReadonlyMap<string, PersonTrust> {
  const access = useSessionAccess();
  const me = access.user.id;
  const key = [...new Set(userIds)]
    .filter((id) => id !== me)
    .sort()
    .join(',');
  const [trust, setTrust] = useState<{ key: string; people: ReadonlyMap<string, PersonTrust> }>({
    key: '',
    people: new Map(),
  });
  useEffect(() => {
    if (!key) return;
    let live = true;
    const read = () =>
      identity.people(me, key.split(',')).then(
        (people) => live && setTrust({ key, people: new Map(people.map((p) => [p.userId, p])) }),
        () => undefined,
      );
    void read();
    const stop = identity.subscribe(() => void read());
    return () => {
      live = false;
      stop();
    };
  }, [me, key]);
  return trust.key === key ? trust.people : new Map();
}

const isChanged = (p: PersonTrust | undefined) =>
  p?.state === 'changed' || p?.state === 'verified-changed';

/** A notice for each person whose key changed, with "Accept new key". */
export function KeyChangeNotices({
  people,
  mode,
}: {
  people: ReadonlyMap<string, PersonTrust>;
  mode: EncryptionMode | null;
}) {
  const access = useSessionAccess();
  const [error, setError] = useState<string | null>(null);
  if (mode === 'rls_only') return null;
  const changed = [...people.values()].filter(isChanged);
  const added = [...people.values()].filter((p) => !isChanged(p) && p.newDevice);
  if (!changed.length && !added.length) return null;
  return (
    <>
      {added.map((p) => (
        <div
          key={`device-${p.userId}`}
          role="status"
          data-new-device={p.userId}
          className="flex items-center gap-2 border-b border-bc-border bg-bc-surface-alt px-4 py-1.5 text-sm text-bc-text"
        >
          <ShieldCheck size={14} className="shrink-0 text-bc-accent" aria-hidden />
          <span className="flex-1">
            {t('protection.newDevice', { name: access.displayName(p.userId) })}
          </span>
          <Button
            variant="row"
            size="none"
            className="text-xs underline"
            onClick={() => void identity.dismissNewDevice(access.user.id, p.userId)}
          >
            {t('common.dismiss')}
          </Button>
        </div>
      ))}
      {changed.map((p) => {
        const name = access.displayName(p.userId);
        return (
          <div
            key={p.userId}
            role="alert"
            data-key-changed={p.userId}
            className="flex items-start gap-2 border-b border-bc-border bg-bc-warning-light px-4 py-2 text-sm text-bc-text"
          >
            <ShieldAlert size={15} className="mt-0.5 shrink-0 text-bc-danger" aria-hidden />
            <div className="min-w-0 flex-1">
              <p className="font-medium">{t('protection.keyChanged', { name })}</p>
              <p className="text-bc-text-muted">
                {p.state === 'verified-changed'
                  ? t('protection.verifiedKeyChanged', { name })
                  : t('protection.keyChangedHint', { name })}
              </p>
              {error && (
                <p role="alert" className="text-bc-danger">
                  {error}
                </p>
              )}
            </div>
            <Button
              size="sm"
              variant="outline"
              onClick={() =>
                void identity.accept(access.user.id, p.userId).then(
                  () => setError(null),
                  (e: unknown) => setError(errorText(e)),
                )
              }
            >
              {t('protection.acceptKey')}
            </Button>
          </div>
        );
      })}
    </>
  );
}

/** "Verify" for a person (the safety number dialog), or their "Verified" mark. */
export function VerifyPerson({ person }: { person: PersonTrust | undefined }) {
  const access = useSessionAccess();
  const [open, setOpen] = useState(false);
  const [number, setNumber] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!person) return null;
  const name = access.displayName(person.userId);
  if (person.state === 'verified') {
    return (
      <span
        data-verified={person.userId}
        title={t('protection.verifiedHint', { name })}
        className="inline-flex shrink-0 items-center gap-1 rounded-full bg-bc-accent-light px-2 py-0.5 text-xs text-bc-accent"
      >
        <ShieldCheck size={11} aria-hidden />
        <span className="sr-only @md:not-sr-only">{t('protection.verified')}</span>
      </span>
    );
  }
  if (isChanged(person)) return null;
  const show = () => {
    setError(null);
    setNumber(null);
    setOpen(true);
    identity.safetyNumber(access.user.id, person.userId).then(
      (n) => (n ? setNumber(n) : setError(t('protection.noKeyYet', { name }))),
      (e: unknown) => setError(errorText(e)),
    );
  };
  const confirm = () =>
    identity.verify(access.user.id, person.userId).then(
      () => setOpen(false),
      (e: unknown) => setError(errorText(e)),
    );
  return (
    <>
      <Button size="sm" variant="ghost" className="shrink-0" onClick={show}>
        <ShieldCheck size={13} aria-hidden />
        <span className="sr-only @md:not-sr-only">{t('protection.verify')}</span>
      </Button>
      <Dialog
        open={open}
        onOpenChange={setOpen}
        title={t('protection.verifyTitle', { name })}
        description={t('protection.verifyIntro', { name })}
        footer={
          <>
            <Button variant="outline" onClick={() => setOpen(false)}>
              {t('common.cancel')}
            </Button>
            <Button disabled={!number} onClick={() => void confirm()}>
              {t('protection.verifyMatches')}
            </Button>
          </>
        }
      >
        {number && (
          <p
            data-safety-number=""
            className="rounded-md bg-bc-surface-alt p-3 text-center font-mono text-lg tracking-wider tabular-nums"
          >
            {number}
          </p>
        )}
        {error && (
          <p role="alert" className="text-sm text-bc-danger">
            {error}
          </p>
        )}
      </Dialog>
    </>
  );
}
