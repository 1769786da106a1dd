// A card that opens from a control and closes on Escape or a click outside.

import * as RadixPopover from '@radix-ui/react-popover';
import type { ReactNode } from 'react';

export function Popover({
  open,
  onOpenChange,
  trigger,
  children,
  side = 'bottom',
  align = 'start',
  width = 300,
  label,
}: {
  open?: boolean;
  onOpenChange?(open: boolean): void;
  /** One element that can hold a ref (usually a button). */
  trigger: ReactNode;
  children: ReactNode;
  side?: 'top' | 'right' | 'bottom' | 'left';
  align?: 'start' | 'center' | 'end';
  width?: number;
  /** Accessible name of the card. */
  label?: string;
}) {
  return (
    <RadixPopover.Root open={open} onOpenChange={onOpenChange}>
      <RadixPopover.Trigger asChild>{trigger}</RadixPopover.Trigger>
      <RadixPopover.Portal>
        <RadixPopover.Content
          side={side}
          align={align}
          sideOffset={6}
          aria-label={label}
          style={{ width }}
          className="z-50 rounded-lg border border-bc-border bg-bc-surface p-3 text-bc-text shadow-lg outline-none"
        >
          {children}
        </RadixPopover.Content>
      </RadixPopover.Portal>
    </RadixPopover.Root>
  );
}
