// Buttons in the client's styles: accent fill for the main action, outline
// and ghost for the rest, destructive for what deletes or revokes.

import type { ButtonHTMLAttributes, Ref } from 'react';

export type ButtonVariant = 'primary' | 'outline' | 'ghost' | 'danger' | 'danger-outline';
export type ButtonSize = 'sm' | 'md' | 'icon';

const variants: Record<ButtonVariant, string> = {
  primary: 'bg-bc-accent text-bc-accent-fg hover:bg-bc-accent-hover',
  outline: 'border border-bc-border bg-transparent text-bc-text hover:bg-bc-surface-hover',
  ghost: 'bg-transparent text-bc-text-muted hover:bg-bc-surface-hover hover:text-bc-text',
  danger: 'bg-bc-danger text-white hover:opacity-90',
  'danger-outline': 'border border-bc-danger/50 text-bc-danger hover:bg-bc-danger-light',
};

const sizes: Record<ButtonSize, string> = {
  sm: 'h-7 px-2.5 text-[12px] gap-1.5',
  md: 'h-8 px-3.5 text-[13px] gap-2',
  icon: 'h-7 w-7 justify-center',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  ref?: Ref<HTMLButtonElement>;
}

export function buttonClass(variant: ButtonVariant = 'primary', size: ButtonSize = 'md'): string {
  return [
    'inline-flex shrink-0 items-center rounded-md font-medium whitespace-nowrap transition-colors',
    'focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-bc-accent',
    'disabled:pointer-events-none disabled:opacity-50',
    variants[variant],
    sizes[size],
  ].join(' ');
}

export function Button({
  variant = 'primary',
  size = 'md',
  className = '',
  type = 'button',
  ...props
}: ButtonProps) {
  return <button type={type} className={`${buttonClass(variant, size)} ${className}`} {...props} />;
}
