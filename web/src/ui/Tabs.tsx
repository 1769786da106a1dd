// Tabs on Radix primitives (arrow keys move between tabs).

import * as RadixTabs from '@radix-ui/react-tabs';
import type { ReactNode } from 'react';

export function Tabs({
  value,
  onValueChange,
  children,
  className = '',
}: {
  value: string;
  onValueChange(value: string): void;
  children: ReactNode;
  className?: string;
}) {
  return (
    <RadixTabs.Root
      value={value}
      onValueChange={onValueChange}
      className={`flex min-h-0 flex-col ${className}`}
    >
      {children}
    </RadixTabs.Root>
  );
}

export function TabList({ label, children }: { label: string; children: ReactNode }) {
  return (
    <RadixTabs.List
      aria-label={label}
      className="flex shrink-0 gap-1 overflow-x-auto border-b border-bc-border px-3"
    >
      {children}
    </RadixTabs.List>
  );
}

export function Tab({ value, children }: { value: string; children: ReactNode }) {
  return (
    <RadixTabs.Trigger
      value={value}
      className="-mb-px border-b-2 border-transparent px-2.5 py-2 text-sm whitespace-nowrap text-bc-text-muted hover:text-bc-text data-[state=active]:border-bc-accent data-[state=active]:font-medium data-[state=active]:text-bc-accent"
    >
      {children}
    </RadixTabs.Trigger>
  );
}

export function TabPanel({ value, children }: { value: string; children: ReactNode }) {
  return (
    <RadixTabs.Content value={value} className="min-h-0 flex-1 overflow-auto outline-none">
      {children}
    </RadixTabs.Content>
  );
}
