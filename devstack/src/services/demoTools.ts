// The demonstration model's use of tools. When a request offers tools and
// the question names one of them ("files.search", or its offered name
// "files_search"), the model says it will use it and calls it, with the
// JSON object that follows the name as its arguments, or else the words
// that follow it as the tool's first required argument. Once the results
// come back (in either provider's form) it answers from them. With
// "#tool-loop" in the question it asks for the same tool again every round,
// until the request tells it to answer without tools.

import type { ChatMessage } from './demoModel';

export interface OfferedTool {
  name: string;
  /** The schema's required properties, in order. */
  required: string[];
}

export interface ToolCallPlan {
  name: string;
  input: Record<string, unknown>;
}

/** What the model does next: text only, or text and then tool calls. */
export interface ModelStep {
  text: string;
  calls: ToolCallPlan[];
}

interface ToolResultSeen {
  name: string;
  content: string;
  isError: boolean;
}

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** The tools a request offers, in either provider's form. */
export function offeredTools(tools: unknown): OfferedTool[] {
  if (!Array.isArray(tools)) return [];
  return tools.flatMap((t) => {
    const tool = record(t);
    const fn = record(tool?.function);
    const name = fn?.name ?? tool?.name;
    if (typeof name !== 'string' || !name) return [];
    const schema = record(fn ? fn.parameters : tool?.input_schema);
    const required = Array.isArray(schema?.required)
      ? schema.required.filter((r): r is string => typeof r === 'string')
      : [];
    return [{ name, required }];
  });
}

const squash = (name: string) => name.toLowerCase().replace(/[._-]/g, '');

/** The text of a content that may be a string or a list of parts. */
function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .map((p) => {
      const part = record(p);
      if (typeof part?.text === 'string') return part.text;
      if (typeof part?.content === 'string') return part.content;
      return '';
    })
    .join('');
}

/**
 * The results at the end of the conversation, if the model is being told
 * what its last calls gave: Anthropic's tool_result parts in the last user
 * turn, or OpenAI's trailing "tool" messages.
 */
export function trailingResults(messages: readonly ChatMessage[]): ToolResultSeen[] | null {
  const names = new Map<string, string>();
  for (const m of messages) {
    if (m.role !== 'assistant') continue;
    const calls = (m as { tool_calls?: unknown }).tool_calls;
    if (Array.isArray(calls)) {
      for (const c of calls) {
        const call = record(c);
        const fn = record(call?.function);
        if (typeof call?.id === 'string' && typeof fn?.name === 'string')
          names.set(call.id, fn.name);
      }
    }
    if (Array.isArray(m.content)) {
      for (const p of m.content) {
        const part = record(p);
        if (
          part?.type === 'tool_use' &&
          typeof part.id === 'string' &&
          typeof part.name === 'string'
        )
          names.set(part.id, part.name);
      }
    }
  }
  const last = messages.at(-1);
  if (!last) return null;
  if (last.role === 'tool') {
    const results: ToolResultSeen[] = [];
    for (let i = messages.length - 1; i >= 0 && messages[i]!.role === 'tool'; i--) {
      const m = messages[i] as ChatMessage & { tool_call_id?: unknown };
      const id = typeof m.tool_call_id === 'string' ? m.tool_call_id : '';
      results.unshift({
        name: names.get(id) ?? 'the tool',
        content: textOf(m.content),
        isError: false,
      });
    }
    return results;
  }
  if (last.role !== 'user' || !Array.isArray(last.content)) return null;
  const results = last.content.flatMap((p) => {
    const part = record(p);
    if (part?.type !== 'tool_result') return [];
    const id = typeof part.tool_use_id === 'string' ? part.tool_use_id : '';
    return [
      {
        name: names.get(id) ?? 'the tool',
        content: textOf(part.content),
        isError: part.is_error === true,
      },
    ];
  });
  return results.length ? results : null;
}

/** The JSON object at the start of `text`, if there is one. */
function leadingObject(text: string): { value: Record<string, unknown>; rest: string } | null {
  if (!text.startsWith('{')) return null;
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) {
      try {
        const value = record(JSON.parse(text.slice(0, i + 1)));
        return value ? { value, rest: text.slice(i + 1) } : null;
      } catch {
        return null;
      }
    }
  }
  return null;
}

/** The calls a question asks for: each offered tool it names, in the order named. */
export function callsAskedFor(question: string, tools: readonly OfferedTool[]): ToolCallPlan[] {
  const byName = new Map(tools.map((t) => [squash(t.name), t]));
  const calls: ToolCallPlan[] = [];
  const named = /[A-Za-z][\w.-]*[A-Za-z0-9]/g;
  for (let m = named.exec(question); m; m = named.exec(question)) {
    const tool = byName.get(squash(m[0]));
    if (!tool || !/[._]/.test(m[0])) continue;
    const after = question.slice(m.index + m[0].length).trimStart();
    const object = leadingObject(after);
    let input: Record<string, unknown> = {};
    if (object) {
      input = object.value;
    } else {
      const words = (after.split('\n')[0] ?? '').replace(/[?!.]+$/, '').trim();
      if (words && tool.required[0]) input = { [tool.required[0]]: words };
    }
    calls.push({ name: tool.name, input });
  }
  return calls;
}

function answerFromResults(results: readonly ToolResultSeen[]): string {
  const lines = results.flatMap((r) => [
    r.isError
      ? `**${r.name}** could not be used: ${r.content || 'no reason was given'}`
      : `Here is what **${r.name}** returned:`,
    '',
    ...(r.isError ? [] : r.content.split('\n').map((l) => `> ${l}`)),
    '',
  ]);
  return [...lines, 'That is what the tools gave me; ask if you need more.'].join('\n');
}

/**
 * What the model does with a request that offers tools: null when tools
 * play no part (the plain demonstration answer applies).
 */
export function toolStep(
  messages: readonly ChatMessage[],
  question: string,
  tools: readonly OfferedTool[],
  mayCall: boolean,
): ModelStep | null {
  if (!tools.length) return null;
  const results = trailingResults(messages);
  const asked = mayCall ? callsAskedFor(question, tools) : [];
  if (results) {
    if (asked.length && question.includes('#tool-loop'))
      return { text: 'Once more. ', calls: asked };
    return { text: answerFromResults(results), calls: [] };
  }
  if (!asked.length) return null;
  const names = [...new Set(asked.map((c) => c.name))].join(' and ');
  return { text: `I will use ${names} for that.`, calls: asked };
}

/** The user's last question: the last user turn that is not only tool results. */
export function lastQuestion(messages: readonly ChatMessage[]): string {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (!Array.isArray(m.content)) continue;
    const text = m.content
      .map((p) => {
        const part = record(p);
        return part?.type === 'text' && typeof part.text === 'string' ? part.text : '';
      })
      .join('');
    if (text) return text;
  }
  return '';
}
