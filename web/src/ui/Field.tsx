// Text fields, text areas and selects share one look: the kit's border,
// the accent on focus, a compact (forms in side panes) or normal size.

import {
  forwardRef,
  type InputHTMLAttributes,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

import { cn } from './cn';

export type FieldSize = 'sm' | 'md';

const base =
  'rounded-md border border-bc-border bg-bc-surface text-bc-text outline-none placeholder:text-bc-text-muted focus:border-bc-accent disabled:opacity-50';
const sizes: Record<FieldSize, string> = {
  sm: 'px-2 text-sm',
  md: 'px-2.5 text-base',
};
const heights: Record<FieldSize, string> = { sm: 'h-7', md: 'h-8' };

export function fieldClass(size: FieldSize = 'md', multiline = false): string {
  return cn(base, sizes[size], multiline ? 'py-1.5' : heights[size]);
}

type InputProps = InputHTMLAttributes<HTMLInputElement> & { fieldSize?: FieldSize };
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { fieldSize = 'md', className = '', ...props },
  ref,
) {
  return (
    <input
      ref={ref}
      data-slot="input"
      className={cn(fieldClass(fieldSize), className)}
      {...props}
    />
  );
});

type TextAreaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & {
  fieldSize?: FieldSize;
  /** No field look of its own: a composer whose box is drawn around it. */
  bare?: boolean;
  ref?: Ref<HTMLTextAreaElement>;
};
export function TextArea({ fieldSize = 'md', bare = false, className, ...props }: TextAreaProps) {
  return (
    <textarea
      data-slot="textarea"
      className={bare ? cn(className) : cn(fieldClass(fieldSize, true), 'resize-y', className)}
      {...props}
    />
  );
}

type SelectProps = SelectHTMLAttributes<HTMLSelectElement> & { fieldSize?: FieldSize };
export function Select({ fieldSize = 'md', className = '', ...props }: SelectProps) {
  return <select data-slot="select" className={cn(fieldClass(fieldSize), className)} {...props} />;
}

/** A form's failure line. */
export function FormError({ children }: { children: string | null }) {
  if (!children) return null;
  return (
    <p data-slot="form-error" role="alert" className="text-sm text-bc-danger">
      {children}
    </p>
  );
}

type CheckboxProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type'>;
/** A checkbox in the accent colour; its label is the caller's. */
export function Checkbox({ className, ...props }: CheckboxProps) {
  return (
    <input
      data-slot="checkbox"
      type="checkbox"
      className={cn('accent-bc-accent', className)}
      {...props}
    />
  );
}

type FileInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type'>;
/** The system's file chooser, opened by a button of the caller through `ref`. */
export const FileInput = forwardRef<HTMLInputElement, FileInputProps>(function FileInput(
  { className, ...props },
  ref,
) {
  return (
    <input
      ref={ref}
      data-slot="file-input"
      type="file"
      className={cn('hidden', className)}
      {...props}
    />
  );
});
