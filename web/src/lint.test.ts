// @vitest-environment node
// The import layers are enforced by the lint configuration: an import that
// points up a floor is refused, and its downward counterpart is not.

import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const eslint = new ESLint({ cwd: new URL('..', import.meta.url).pathname });

async function refused(filePath: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath });
  return (result?.messages ?? [])
    .filter((m) => m.ruleId === 'no-restricted-imports')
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
      'the frame imports a view',
      'src/shell/planted.ts',
      "import { ChatView } from '../chat/ChatView';\nexport { ChatView };\n",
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
