import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

const profile = process.env.BRINDLECOT_PROFILE ?? 'development';
const settings = JSON.parse(
  readFileSync(resolve(import.meta.dirname, `../config/${profile}.json`), 'utf8'),
) as Record<string, string>;
const version = (
  JSON.parse(readFileSync(resolve(import.meta.dirname, 'package.json'), 'utf8')) as {
    version: string;
  }
).version;
// The update signing key is the native updater's business only.
delete settings.update_public_key;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    // The encryption format the devstack's demo devices speak too.
    alias: { '@brindlecot/seal': resolve(import.meta.dirname, '../packages/seal/src/index.ts') },
  },
  define: {
    __BRINDLECOT_CONFIG__: JSON.stringify({ ...settings, profile, version }),
    // Lets production builds drop the journeys' hooks entirely.
    __BRINDLECOT_DEV__: JSON.stringify(profile === 'development'),
  },
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'safari16',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
