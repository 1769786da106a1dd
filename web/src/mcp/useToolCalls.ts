// The tool calls of the AI chat view, in the order they were made, for as
// long as the view is shown; each remembers its chat and the row it
// followed, so the chat's list shows it where it was made. Calls run side
// by side; each card is updated under its own id.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';

import { callTool, type ToolResult } from '../services/hub';
import { toolKeys } from '../data/tools';
import type { ToolCall } from './ToolCallCard';

const FAILED: ToolResult = {
  content: [{ type: 'text', text: 'Tool invocation failed' }],
  isError: true,
  checkpointPending: false,
};

export function useToolCalls(accountId: string | null) {
  const queries = useQueryClient();
  const [calls, setCalls] = useState<ToolCall[]>([]);
  const run = useCallback(
    (name: string, args: unknown, where: { chatId: string; afterId: string | null }) => {
      const id = crypto.randomUUID();
      setCalls((c) => [...c, { id, name, args, loading: true, ...where }]);
      const settle = (result: ToolResult) => {
        setCalls((c) => c.map((x) => (x.id === id ? { ...x, result, loading: false } : x)));
        // A held call is a new checkpoint: the tools view and the summary count it.
        if (result.checkpointId) {
          void queries.invalidateQueries({ queryKey: toolKeys.checkpoints(accountId) });
          void queries.invalidateQueries({ queryKey: toolKeys.summary(accountId) });
        }
      };
      callTool(accountId, name, args).then(settle, (e: unknown) => {
        console.warn('[mcp] tools/call failed:', e instanceof Error ? e.message : String(e));
        settle(FAILED);
      });
    },
    [accountId, queries],
  );
  return { calls, run };
}
