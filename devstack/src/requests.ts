// The AI requests the stand-in services received, newest last, so tests can
// check what the client sent (the system prompt, the model, the turns).
// Kept in memory, the last 200 only.

import { offeredTools } from './services/demoTools';

export interface RecordedRequest {
  service: string;
  at: string;
  model: string | null;
  /** The system prompt: Anthropic's `system` field or a "system" turn. */
  system: string | null;
  messages: unknown[];
  /** The names of the tools the request offered, and whether it let the model call them. */
  tools: string[];
  toolChoice: string | null;
  /** The Idempotency-Key the data plane accepted the request under. */
  key?: string;
}

const LIMIT = 200;
let recorded: RecordedRequest[] = [];

function systemOf(body: { system?: unknown; messages?: unknown }): string | null {
  if (typeof body.system === 'string') return body.system;
  if (Array.isArray(body.system)) {
    const text = body.system
      .map((b) => (b && typeof b === 'object' && 'text' in b ? String(b.text) : ''))
      .join('');
    if (text) return text;
  }
  if (Array.isArray(body.messages)) {
    const turn = body.messages.find(
      (m) => m && typeof m === 'object' && (m as { role?: unknown }).role === 'system',
    ) as { content?: unknown } | undefined;
    if (turn && typeof turn.content === 'string') return turn.content;
  }
  return null;
}

export const requests = {
  record(
    service: string,
    body: {
      model?: unknown;
      system?: unknown;
      messages?: unknown;
      tools?: unknown;
      tool_choice?: unknown;
    },
    key?: string,
  ): void {
    recorded.push({
      ...(key === undefined ? {} : { key }),
      service,
      at: new Date().toISOString(),
      model: typeof body.model === 'string' ? body.model : null,
      system: systemOf(body),
      messages: Array.isArray(body.messages) ? body.messages : [],
      tools: offeredTools(body.tools).map((t) => t.name),
      toolChoice:
        typeof body.tool_choice === 'string'
          ? body.tool_choice
          : typeof (body.tool_choice as { type?: unknown } | null)?.type === 'string'
            ? String((body.tool_choice as { type: string }).type)
            : null,
    });
    if (recorded.length > LIMIT) recorded = recorded.slice(-LIMIT);
  },
  list(): RecordedRequest[] {
    return recorded;
  },
  clear(): void {
    recorded = [];
  },
};
