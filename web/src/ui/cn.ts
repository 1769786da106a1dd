// Joins class names, later ones winning over earlier ones of the same
// Tailwind group (so a caller's `className` overrides a part's default).

import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
