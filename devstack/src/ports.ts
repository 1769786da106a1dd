// Addresses of the devstack's services: the development profile's settings,
// so the app and the devstack always agree.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export interface Settings {
  [key: string]: string;
}

export function developmentSettings(): Settings {
  const file = resolve(import.meta.dirname, '../../config/development.json');
  return JSON.parse(readFileSync(file, 'utf8')) as Settings;
}

export function portOf(url: string): number {
  return Number(new URL(url).port);
}

/** The loopback-only control endpoint of the devstack itself. */
export const CONTROL_PORT = 8609;
