// @vitest-environment node
// The import layers are enforced by the lint configuration: an import that
// points up a floor (or from one view into another) is refused, and its
// downward counterpart is not.

import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

// Planted files are not part of the TypeScript project: the type-aware
// rules are left out here (they need the project's types, not the layers).
const eslint = new ESLint({
  cwd: new URL('..', import.meta.url).pathname,
  overrideConfig: {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { parserOptions: { projectService: false } },
    rules: {
      '@typescript-eslint/no-floating-promises': 'off',
      '@typescript-eslint/no-misused-promises': 'off',
    },
  },
});

async function refused(filePath: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath });
  return (result?.messages ?? [])
    .filter((m) =>
      [
        'no-restricted-imports',
        'import-x/no-restricted-paths',
        'import-x/no-cycle',
        'no-restricted-syntax',
      ].includes(m.ruleId ?? ''),
    )
    .map((m) => m.message);
}

describe('import layers', () => {
  it.each([
    [
      'a view imports the frame',
      'src/chat/planted.ts',
      "import { AppShell } from '../shell/AppShell';\nexport { AppShell };\n",
      true,
    ],
    [
      'a view imports a store',
      'src/chat/planted.ts',
      "import { useUiStore } from '../state/uiStore';\nexport { useUiStore };\n",
      false,
    ],
    [
      'a shared piece imports the session',
      'src/lib/planted.ts',
      "import { useSession } from '../session/SessionContext';\nexport { useSession };\n",
      true,
    ],
    [
      'the session imports the frame',
      'src/session/planted.ts',
      "import { AppShell } from '../shell/AppShell';\nexport { AppShell };\n",
      true,
    ],
    [
      'a view reaches the IPC itself',
      'src/messaging/planted.ts',
      "import { invoke } from '../bridge';\nexport { invoke };\n",
      true,
    ],
    [
      'the frame imports a view outside its view table',
      'src/shell/planted.ts',
      "import { ChatView } from '../chat/ChatView';\nexport { ChatView };\n",
      true,
    ],
    [
      'the view table imports a view',
      'src/shell/views.tsx',
      "import { ChatView } from '../chat/ChatView';\nexport { ChatView };\n",
      false,
    ],
    [
      'a view imports another view',
      'src/projects/planted.ts',
      "import { MessageList } from '../chat/MessageList';\nexport { MessageList };\n",
      true,
    ],
    [
      'a view imports the data layer',
      'src/projects/planted.ts',
      "import { chatKeys } from '../data/chats';\nexport { chatKeys };\n",
      false,
    ],
    [
      'the data layer imports a view',
      'src/data/planted.ts',
      "import { ChatView } from '../chat/ChatView';\nexport { ChatView };\n",
      true,
    ],
    [
      'the data layer imports the session',
      'src/data/messaging/planted.ts',
      "import { useSessionAccess } from '../../session/access';\nexport { useSessionAccess };\n",
      true,
    ],
    [
      'a feature imports a view',
      'src/live/planted.ts',
      "import { Thread } from '../messaging/Thread';\nexport { Thread };\n",
      true,
    ],
    [
      'a kit component calls the native side',
      'src/ui/planted.ts',
      "import { openUrl } from '../bridge/desktop';\nexport { openUrl };\n",
      true,
    ],
    [
      'a view draws a raw button',
      'src/chat/planted.tsx',
      'export const X = () => <button type="button">x</button>;\n',
      true,
    ],
    [
      'a view draws a raw select',
      'src/admin/planted.tsx',
      'export const X = () => <select aria-label="x" />;\n',
      true,
    ],
    [
      'the kit draws a raw input',
      'src/ui/planted.tsx',
      'export const X = () => <input aria-label="x" />;\n',
      false,
    ],
    [
      'a view writes a query key inline',
      'src/projects/planted.ts',
      "export const q = { queryKey: ['desktop-projects', 'a'] };\n",
      true,
    ],
    [
      'a view writes a query key inline in a component file',
      'src/projects/planted.tsx',
      "export const q = { queryKey: ['desktop-projects', 'a'] };\n",
      true,
    ],
    [
      'a view reads through an inline query',
      'src/projects/planted.ts',
      "import { useQuery } from '@tanstack/react-query';\nimport { chatKeys } from '../data/chats';\nexport const useQ = () => useQuery({ queryKey: chatKeys.chats('a'), queryFn: () => [] });\n",
      true,
    ],
    [
      'a view reads through a query options factory',
      'src/projects/planted.ts',
      "import { useQuery } from '@tanstack/react-query';\nimport { chatsQuery } from '../data/chats';\nexport const useQ = () => useQuery(chatsQuery('a'));\n",
      false,
    ],
    [
      'a view uses a key factory',
      'src/projects/planted.ts',
      "import { chatKeys } from '../data/chats';\nexport const q = { queryKey: chatKeys.chats('a') };\n",
      false,
    ],
    [
      'a view types a text',
      'src/settings/planted.tsx',
      'export const X = () => <p>Saved</p>;\n',
      true,
    ],
    [
      'a view types a label',
      'src/settings/planted.tsx',
      'export const X = () => <span title="Saved" />;\n',
      true,
    ],
    [
      'a view takes its text from the table',
      'src/settings/planted.tsx',
      "import { t } from '../ui/i18n';\nexport const X = () => <p title={t('common.save')}>{t('common.save')}</p>;\n",
      false,
    ],
    [
      'a view uses the kit',
      'src/chat/planted.tsx',
      "import { Button } from '../ui/Button';\nexport const X = () => <Button>x</Button>;\n",
      false,
    ],
    [
      'a view imports a feature',
      'src/chat/planted.ts',
      "import { ToolCallCard } from '../mcp/ToolCallCard';\nexport { ToolCallCard };\n",
      false,
    ],
  ])(
    '%s: refused %s',
    async (_what, filePath, code, refusedExpected) => {
      expect((await refused(filePath, code)).length > 0).toBe(refusedExpected);
    },
    30_000,
  );
});

describe('promises', () => {
  // Planted in place of a file of the project, so its types are known.
  const typed = new ESLint({ cwd: new URL('..', import.meta.url).pathname });
  it.each([
    [
      'a promise left floating',
      'export async function f() {}\nexport function g() {\n  f();\n}\n',
      true,
    ],
    [
      'one marked as left on purpose',
      'export async function f() {}\nexport function g() {\n  void f();\n}\n',
      false,
    ],
    [
      'an async handler where nothing awaits it',
      'export function g(add: (f: () => void) => void) {\n  add(async () => {});\n}\n',
      true,
    ],
  ])(
    '%s: refused %s',
    async (_what, code, refusedExpected) => {
      const [result] = await typed.lintText(code, { filePath: 'src/lib/format.ts' });
      const rules = (result?.messages ?? []).map((m) => m.ruleId);
      expect(
        rules.some(
          (r) =>
            r === '@typescript-eslint/no-floating-promises' ||
            r === '@typescript-eslint/no-misused-promises',
        ),
      ).toBe(refusedExpected);
    },
    60_000,
  );
});
