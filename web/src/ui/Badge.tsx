// A small label: a state, a type, a count.

import type { ReactNode } from 'react';

import { cn } from './cn';

export type BadgeTone = 'accent' | 'solid' | 'warning' | 'danger' | 'muted';

const tones: Record<BadgeTone, string> = {
  accent: 'bg-bc-accent-light text-bc-accent',
  solid: 'bg-bc-accent text-bc-accent-fg',
  warning: 'bg-bc-warning-light text-bc-warning',
  danger: 'bg-bc-danger-light text-bc-danger',
  muted: 'bg-bc-surface-hover text-bc-text-muted',
};

export function Badge({
  tone = 'muted',
  mono = false,
  className = '',
  children,
}: {
  tone?: BadgeTone;
  /** Monospaced, for identifiers and event names. */
  mono?: boolean;
  className?: string;
  children: ReactNode;
}) {
  return (
    <span
      data-slot="badge"
      className={cn(
        'inline-flex items-center rounded px-1.5 py-px text-2xs leading-4 font-medium',
        mono && 'font-mono',
        tones[tone],
        className,
      )}
    >
      {children}
    </span>
  );
}
