// The first-run checklist: four steps, their completion kept in the
// backend; closing it is remembered for the user in this device's local
// storage.

import { Check, Circle, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import { completeStep, fetchCompletedSteps } from '../data/onboarding';
import type { ViewId } from '../navigation/views';
import { logFailure } from '../lib/errors';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

export const ONBOARDING_STEPS: { id: string; label: string; description: string; opens: ViewId }[] =
  [
    {
      id: 'first_chat',
      label: 'Start your first AI chat',
      description: 'Create a new conversation with an AI provider',
      opens: 'ai-chat',
    },
    {
      id: 'select_provider',
      label: 'Select a provider and model',
      description: 'Choose your preferred AI provider from the chat header',
      opens: 'ai-chat',
    },
    {
      id: 'explore_settings',
      label: 'Review your settings',
      description: 'Check your account, theme, and notification preferences',
      opens: 'settings',
    },
    {
      id: 'review_audit',
      label: 'View the audit log',
      description: 'See how Brindlecot tracks every AI interaction',
      opens: 'audit-log',
    },
  ];

/** Where this device remembers that the user closed the checklist. */
export const onboardingKey = (userId: string) => `brindlecot-onboarding-user-${userId}`;
/** The older, per-account form of the same mark (still honoured). */
export const accountOnboardingKey = (accountId: string) => `brindlecot-onboarding-${accountId}`;

/** The checklist is the user's on this device: once closed, it stays closed in every account. */
export function onboardingClosed(userId: string, accountId: string): boolean {
  try {
    return (
      localStorage.getItem(onboardingKey(userId)) === 'done' ||
      localStorage.getItem(accountOnboardingKey(accountId)) === 'done'
    );
  } catch {
    return false;
  }
}

interface Props {
  userId: string;
  onClose(): void;
  onOpenView(view: ViewId): void;
}

export function Onboarding({ userId, onClose, onOpenView }: Props) {
  const [done, setDone] = useState<Set<string>>(new Set());

  useEffect(() => {
    let live = true;
    fetchCompletedSteps(userId)
      .then((steps) => {
        if (live) setDone(steps);
      })
      .catch(logFailure('[onboarding] Reading the checklist failed'));
    return () => {
      live = false;
    };
  }, [userId]);

  const close = () => {
    try {
      localStorage.setItem(onboardingKey(userId), 'done');
    } catch {
      // closes for this run only
    }
    onClose();
  };

  const open = (step: (typeof ONBOARDING_STEPS)[number]) => {
    if (done.has(step.id)) return;
    close();
    onOpenView(step.opens);
    completeStep(userId, step.id).catch(logFailure('[onboarding] Saving a step failed'));
  };

  const count = ONBOARDING_STEPS.filter((s) => done.has(s.id)).length;
  const all = count === ONBOARDING_STEPS.length;
  return (
    <div className="flex h-full items-center justify-center bg-bc-surface p-6">
      <div className="w-full max-w-[28rem] rounded-lg border border-bc-border bg-bc-surface-alt p-6">
        <div className="mb-1 flex items-start">
          <h2 className="flex-1 text-2xl font-semibold">{t('shell.welcomeToBrindlecot')}</h2>
          <Button
            variant="row"
            size="none"
            aria-label={t('shell.closeOnboarding')}
            onClick={close}
            className="text-bc-text-muted"
          >
            <X size={16} />
          </Button>
        </div>
        <p className="mb-4 text-sm text-bc-text-muted">
          {all
            ? "All done! You're ready to go."
            : `${count}/${ONBOARDING_STEPS.length} steps completed`}
        </p>
        <ul className="flex flex-col gap-2">
          {ONBOARDING_STEPS.map((step) => (
            <li key={step.id}>
              <Button
                variant="row"
                size="none"
                onClick={() => open(step)}
                className="flex w-full items-start gap-3 rounded-md border border-bc-border bg-bc-surface p-3 text-left hover:bg-bc-surface-hover"
              >
                {done.has(step.id) ? (
                  <Check size={18} className="mt-0.5 text-bc-accent" aria-label={t('shell.done')} />
                ) : (
                  <Circle
                    size={18}
                    className="mt-0.5 text-bc-text-muted"
                    aria-label={t('shell.open')}
                  />
                )}
                <span>
                  <span className="block text-base font-medium">{step.label}</span>
                  <span className="block text-sm text-bc-text-muted">{step.description}</span>
                </span>
              </Button>
            </li>
          ))}
        </ul>
        {all && (
          <Button
            variant="row"
            size="none"
            onClick={close}
            className="mt-4 w-full rounded-md bg-bc-accent py-2 text-base text-bc-accent-fg hover:bg-bc-accent-hover"
          >
            {t('shell.getStarted')}
          </Button>
        )}
      </div>
    </div>
  );
}
