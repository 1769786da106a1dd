// Buttons in the client's styles: accent fill for the main action, outline
// and ghost for the rest, destructive for what deletes or revokes; `row`
// for a whole list row (or a card) that is one button: it brings only the
// focus ring and the disabled look.
// IconButton is a square button that shows an icon and says what it does.

import { cva, type VariantProps } from 'class-variance-authority';
import type { LucideIcon } from 'lucide-react';
import type { ButtonHTMLAttributes, Ref } from 'react';

import { cn } from './cn';

const styled =
  'inline-flex shrink-0 items-center rounded-md font-medium whitespace-nowrap transition-colors';

export const buttonVariants = cva(
  'focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-bc-accent disabled:pointer-events-none disabled:opacity-50',
  {
    variants: {
      variant: {
        primary: [styled, 'bg-bc-accent text-bc-accent-fg hover:bg-bc-accent-hover'],
        outline: [
          styled,
          'border border-bc-border bg-transparent text-bc-text hover:bg-bc-surface-hover',
        ],
        ghost: [
          styled,
          'bg-transparent text-bc-text-muted hover:bg-bc-surface-hover hover:text-bc-text',
        ],
        danger: [styled, 'bg-bc-danger text-white hover:opacity-90'],
        'danger-outline': [
          styled,
          'border border-bc-danger/50 text-bc-danger hover:bg-bc-danger-light',
        ],
        // A list row, a link-like text or a card that is one button: its
        // look is the caller's.
        row: '',
      },
      size: {
        sm: 'h-7 gap-1.5 px-2.5 text-sm',
        md: 'h-8 gap-2 px-3.5 text-base',
        icon: 'h-7 w-7 justify-center',
        xs: 'h-5 w-5 justify-center',
        none: '',
      },
    },
    defaultVariants: { variant: 'primary', size: 'md' },
  },
);

export type ButtonVariant = NonNullable<VariantProps<typeof buttonVariants>['variant']>;
export type ButtonSize = NonNullable<VariantProps<typeof buttonVariants>['size']>;

export interface ButtonProps
  extends ButtonHTMLAttributes<HTMLButtonElement>, VariantProps<typeof buttonVariants> {
  ref?: Ref<HTMLButtonElement>;
}

/** The classes of a button, for an element that only looks like one. */
export function buttonClass(variant: ButtonVariant = 'primary', size: ButtonSize = 'md'): string {
  return buttonVariants({ variant, size });
}

export function Button({ variant, size, className, type = 'button', ...props }: ButtonProps) {
  return (
    <button
      data-slot="button"
      type={type}
      className={cn(buttonVariants({ variant, size }), className)}
      {...props}
    />
  );
}

export interface IconButtonProps extends Omit<ButtonProps, 'children' | 'size'> {
  icon: LucideIcon;
  /** What the button does, for those who cannot see the icon. */
  label: string;
  size?: 'icon' | 'xs';
  iconSize?: number;
}

export function IconButton({
  icon: Icon,
  label,
  variant = 'ghost',
  size = 'icon',
  iconSize = 14,
  title,
  className,
  ...props
}: IconButtonProps) {
  return (
    <Button
      data-slot="icon-button"
      aria-label={label}
      title={title ?? label}
      variant={variant}
      size={size}
      className={cn('rounded', className)}
      {...props}
    >
      <Icon size={iconSize} aria-hidden />
    </Button>
  );
}
