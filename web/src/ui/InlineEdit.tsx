// A title that is edited where it stands: a double-click (or, as a button,
// a click) opens the field, Enter or leaving it saves a changed, non-blank
// text, Escape puts it back. Without `onSave` it is a plain title.

import { Pencil } from 'lucide-react';
import { useState } from 'react';

import { Button, IconButton } from './Button';
import { cn } from './cn';
import { Input } from './Field';

export interface InlineEditProps {
  value: string;
  /** Shown when the value is empty. */
  placeholder: string;
  /** The field's name for those who cannot see it. */
  label: string;
  /** Called with the trimmed new text, only when it differs and is not blank. */
  onSave?(next: string): void;
  /** Says how to edit, on hover. */
  hint?: string;
  /** What opens the field: a double-click on the title, or a click on it as a button. */
  openOn?: 'double-click' | 'click';
  /** A pencil button beside the title opens the field too; this is its label. */
  editLabel?: string;
  className?: string;
}

export function InlineEdit({
  value,
  placeholder,
  label,
  onSave,
  hint,
  openOn = 'double-click',
  editLabel,
  className,
}: InlineEditProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const save = () => {
    const next = draft?.trim();
    setDraft(null);
    if (next && next !== value) onSave?.(next);
  };
  if (draft !== null) {
    return (
      <Input
        data-slot="inline-edit-field"
        autoFocus
        aria-label={label}
        value={draft}
        fieldSize="sm"
        onChange={(e) => setDraft(e.target.value)}
        onBlur={save}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
          if (e.key === 'Escape') setDraft(null);
        }}
        className={cn('min-w-0 rounded border-bc-accent text-md font-semibold', className)}
      />
    );
  }
  const title = 'min-w-0 truncate text-md font-semibold text-bc-text';
  if (onSave && openOn === 'click') {
    return (
      <Button
        data-slot="inline-edit"
        variant="row"
        size="none"
        title={hint}
        onClick={() => setDraft(value)}
        className={cn(title, 'text-left hover:underline', className)}
      >
        <h2 className="truncate">{value || placeholder}</h2>
      </Button>
    );
  }
  const heading = (
    <h2
      data-slot="inline-edit"
      className={cn(title, className)}
      title={onSave ? hint : undefined}
      onDoubleClick={onSave ? () => setDraft(value) : undefined}
    >
      {value || placeholder}
    </h2>
  );
  if (!onSave || !editLabel) return heading;
  return (
    <span className="flex min-w-0 items-center gap-1">
      {heading}
      <IconButton
        icon={Pencil}
        iconSize={13}
        label={editLabel}
        size="xs"
        onClick={() => setDraft(value)}
      />
    </span>
  );
}
