// Text fields, text areas and selects share one look: the kit's border,
// the accent on focus, a compact (forms in side panes) or normal size.

import {
  forwardRef,
  type InputHTMLAttributes,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

export type FieldSize = 'sm' | 'md';

const base =
  'rounded-md border border-bc-border bg-bc-surface text-bc-text outline-none placeholder:text-bc-text-muted focus:border-bc-accent disabled:opacity-50';
const sizes: Record<FieldSize, string> = {
  sm: 'px-2 text-[12px]',
  md: 'px-2.5 text-[13px]',
};
const heights: Record<FieldSize, string> = { sm: 'h-7', md: 'h-8' };

export function fieldClass(size: FieldSize = 'md', multiline = false): string {
  return `${base} ${sizes[size]} ${multiline ? 'py-1.5' : heights[size]}`;
}

type InputProps = InputHTMLAttributes<HTMLInputElement> & { fieldSize?: FieldSize };
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { fieldSize = 'md', className = '', ...props },
  ref,
) {
  return <input ref={ref} className={`${fieldClass(fieldSize)} ${className}`} {...props} />;
});

type TextAreaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & { fieldSize?: FieldSize };
export function TextArea({ fieldSize = 'md', className = '', ...props }: TextAreaProps) {
  return <textarea className={`${fieldClass(fieldSize, true)} resize-y ${className}`} {...props} />;
}

type SelectProps = SelectHTMLAttributes<HTMLSelectElement> & { fieldSize?: FieldSize };
export function Select({ fieldSize = 'md', className = '', ...props }: SelectProps) {
  return <select className={`${fieldClass(fieldSize)} ${className}`} {...props} />;
}

/** A form's failure line. */
export function FormError({ children }: { children: string | null }) {
  if (!children) return null;
  return (
    <p role="alert" className="text-[12px] text-bc-danger">
      {children}
    </p>
  );
}
