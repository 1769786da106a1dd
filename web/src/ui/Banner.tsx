// A line across a pane that tells what is wrong (danger, read aloud at
// once) or what to watch (warning), with an optional dismiss.

import { cva } from 'class-variance-authority';
import { X, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';

import { IconButton } from './Button';
import { cn } from './cn';
import { t } from './i18n';

const bannerVariants = cva('flex items-center gap-2 px-4 py-1.5 text-sm', {
  variants: {
    tone: {
      danger: 'bg-bc-danger-light text-bc-danger',
      warning: 'bg-bc-warning-light text-bc-text',
    },
  },
});

export interface BannerProps {
  tone: 'danger' | 'warning';
  icon: LucideIcon;
  children: ReactNode;
  onDismiss?(): void;
  className?: string;
}

export function Banner({ tone, icon: Icon, children, onDismiss, className }: BannerProps) {
  return (
    <div
      data-slot="banner"
      role={tone === 'danger' ? 'alert' : 'status'}
      className={cn(bannerVariants({ tone }), className)}
    >
      <Icon size={14} className={tone === 'warning' ? 'text-bc-warning' : undefined} aria-hidden />
      <span data-slot="banner-text" className="flex-1">
        {children}
      </span>
      {onDismiss && (
        <IconButton
          icon={X}
          iconSize={13}
          label={t('common.dismiss', 'Dismiss')}
          title=""
          size="xs"
          className="text-current hover:text-current"
          onClick={onDismiss}
        />
      )}
    </div>
  );
}
