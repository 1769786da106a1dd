// The sign-in screen: the product on the left, the e-mail field and the
// sign-in buttons on the right. Both buttons open the browser; the typed
// address is passed on as a login hint. While the browser is open the
// screen says so and offers to cancel the wait.

import { Check } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';

import { buildConfig } from '../config';
import { errorText } from '../lib/errors';
import { markDrawn } from '../lib/marks';
import { TitleBar } from '../ui/TitleBar';
import { Logo } from '../ui/Logo';
import { Input } from '../ui/Field';
import { Button } from '../ui/Button';
import { appWindow } from '../bridge/desktop';
import { t } from '../ui/i18n';

interface Props {
  signIn(loginHint?: string): Promise<{ error: Error | null }>;
  cancel(): void;
  /** Why the last sign-in did not lead into the app (from the session load). */
  problem?: string | null;
}

// A cancelled wait is the user's own doing; it needs no message.
const quiet = (e: Error) => (e as { code?: string }).code === 'OAUTH_CANCELLED';

export function SignInScreen({ signIn, cancel, problem = null }: Props) {
  const [email, setEmail] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => markDrawn('brindlecot:sign-in'), []);

  const start = (hint?: string) => {
    setWaiting(true);
    setFailure(null);
    signIn(hint)
      .then(({ error }) =>
        setFailure(error && !quiet(error) ? `Sign-in failed: ${error.message}` : null),
      )
      .catch((e: unknown) => setFailure(`Sign-in failed: ${errorText(e)}`))
      .finally(() => setWaiting(false));
  };
  const shown = failure ?? (waiting ? null : problem);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (email.trim()) start(email.trim());
  };

  return (
    <div className="flex h-full flex-col bg-bc-surface text-bc-text">
      <TitleBar window={appWindow} controls={false} />
      <div className="flex min-h-0 flex-1">
        <aside className="flex w-[420px] shrink-0 flex-col justify-center gap-4 bg-bc-accent px-12 text-bc-accent-fg">
          <span className="[&_rect]:fill-transparent [&_path]:fill-current">
            <Logo size={72} />
          </span>
          <h1 className="text-4xl font-semibold">{t('auth.brindlecot')}</h1>
          <p className="text-md opacity-90">{t('auth.sovereignAiGovernanceFor')}</p>
          <hr className="w-12 border-white/50" />
          <ul className="flex flex-col gap-2 text-base">
            {[
              'All AI traffic routed through the Varnel Gateway',
              'Immutable audit log for every session',
              'UK infrastructure · UK law · your data',
            ].map((point) => (
              <li key={point} className="flex items-center gap-2">
                <Check size={14} /> {point}
              </li>
            ))}
          </ul>
        </aside>
        <main className="flex flex-1 items-center justify-center">
          <form onSubmit={submit} className="flex w-[320px] flex-col gap-3">
            <h2 className="text-3xl font-semibold">{t('auth.signInShort')}</h2>
            <label htmlFor="email" className="text-sm text-bc-text-muted">
              {t('auth.emailAddress')}
            </label>
            <Input
              id="email"
              type="email"
              value={email}
              placeholder={t('auth.janeSmithOrganisationCo')}
              onChange={(e) => setEmail(e.target.value)}
              className="h-auto bg-white px-3 py-2 text-[#333]"
            />
            <Button
              variant="row"
              size="none"
              type="submit"
              disabled={!email.trim() || waiting}
              className="rounded-md bg-bc-accent py-2 text-base text-bc-accent-fg hover:bg-bc-accent-hover disabled:opacity-50"
            >
              {t('auth.signInShort')}
            </Button>
            <p className="text-sm text-bc-text-muted">{t('auth.aBrowserWindowWill')}</p>
            <div className="flex items-center gap-2 text-xs text-bc-text-muted">
              <hr className="flex-1 border-bc-border" /> {t('auth.or')}{' '}
              <hr className="flex-1 border-bc-border" />
            </div>
            <Button
              variant="row"
              size="none"
              disabled={waiting}
              onClick={() => start()}
              className="rounded-md border border-bc-border py-2 text-base hover:bg-bc-surface-hover disabled:opacity-50"
            >
              {t('auth.continueWithSso')}
            </Button>
            {shown && (
              <p
                role="alert"
                className="rounded-md border border-bc-danger/40 bg-bc-danger-light px-3 py-2 text-sm text-bc-danger"
              >
                {shown}
              </p>
            )}
            {waiting && (
              <div role="status" className="flex items-center gap-2 text-sm text-bc-text-muted">
                <span className="flex-1">{t('auth.waitingForTheBrowser')}</span>
                <Button variant="row" size="none" onClick={cancel} className="underline">
                  {t('common.cancel')}
                </Button>
              </div>
            )}
          </form>
        </main>
      </div>
      <footer className="flex h-[26px] shrink-0 items-center justify-between bg-bc-accent px-3 text-xs text-bc-accent-fg">
        <span>{t('auth.desktopVersion', { version: buildConfig.version })}</span>
        <span>{buildConfig.service_domain}</span>
      </footer>
    </div>
  );
}
