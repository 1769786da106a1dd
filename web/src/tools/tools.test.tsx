import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { createServiceClient } from '../services/client';
import {
  MASK,
  maskArguments,
  parseToolCommand,
  probeHealth,
  toToolResult,
  toolAllowed,
  type Tool,
} from '../services/hub';
import { InspectionRules, plural } from './McpToolsView';
import { resolutionReason, toSummary } from '../data/tools';
import { AWAITING_TEXT, BLOCKED_TEXT, ToolCallCard } from '../mcp/ToolCallCard';

afterEach(cleanup);

describe('the /tool command', () => {
  it.each([
    ['/tool files.search {"query": "launch"}', { name: 'files.search', args: { query: 'launch' } }],
    ['/tool files.search launch plan', { name: 'files.search', args: { input: 'launch plan' } }],
    ['  /tool crm.export_contacts  ', { name: 'crm.export_contacts', args: {} }],
    [
      '/tool notes.add first line\nsecond line',
      { name: 'notes.add', args: { input: 'first line\nsecond line' } },
    ],
    ['/tool notes.add {\n  "a": [1, 2]\n}', { name: 'notes.add', args: { a: [1, 2] } }],
    ['/tool x "quoted"', { name: 'x', args: 'quoted' }],
    ['/tool', null],
    ['/toolbox files.search', null],
    ['please /tool files.search', null],
  ])('%j', (text, parsed) => {
    expect(parseToolCommand(text)).toEqual(parsed);
  });
});

describe('masked arguments', () => {
  it('hides secret-named values at every depth, in arrays too, and leaves the rest', () => {
    const args = {
      Password: 'p',
      query: 'launch',
      nested: { API_KEY: 'k', deeper: { apiKey: 'k2', keep: 1 } },
      list: [{ token: 't', name: 'n' }, 'plain', [{ Secret: 's' }]],
      authorization: { anything: 'at all' },
    };
    expect(maskArguments(args)).toEqual({
      Password: MASK,
      query: 'launch',
      nested: { API_KEY: MASK, deeper: { apiKey: MASK, keep: 1 } },
      list: [{ token: MASK, name: 'n' }, 'plain', [{ Secret: MASK }]],
      authorization: MASK,
    });
  });
});

describe('tool results and cards', () => {
  const card = (result: unknown) =>
    render(
      <ToolCallCard
        call={{
          id: '1',
          chatId: 'c1',
          afterId: null,
          name: 'crm.export_contacts',
          args: {},
          loading: false,
          result: toToolResult(result),
        }}
      />,
    );

  it('reads the result and its verdict', () => {
    expect(
      toToolResult({
        content: 'not a list',
        isError: 'yes',
        _meta: { taint_verdict: 'WARN', checkpoint_id: 7, checkpoint_pending: 'true' },
      }),
    ).toEqual({
      content: [],
      isError: false,
      taintVerdict: 'WARN',
      taintCategory: undefined,
      taintMessage: undefined,
      checkpointId: '7',
      checkpointPending: false,
    });
  });

  it('a pending checkpoint with a warning shows the badge and the wait, not the result', () => {
    card({
      content: [{ type: 'text', text: 'the hidden result' }],
      _meta: { taint_verdict: 'WARN', taint_category: 'pii', checkpoint_pending: true },
    });
    expect(screen.getByText('Warning · pii')).toBeTruthy();
    expect(screen.getByText(AWAITING_TEXT)).toBeTruthy();
    expect(screen.queryByText('the hidden result')).toBeNull();
  });

  it('a block without a message says the policy blocked it', () => {
    card({ content: [{ type: 'text', text: 'x' }], _meta: { taint_verdict: 'BLOCK' } });
    expect(screen.getByText('Blocked')).toBeTruthy();
    expect(screen.getByText(BLOCKED_TEXT)).toBeTruthy();
  });

  it('a passing result shows its items and the inspection line', () => {
    card({
      content: [
        { type: 'text', text: '- launch/plan.md' },
        { type: 'image', uri: 'x' },
      ],
      _meta: { taint_verdict: 'PASS' },
    });
    expect(screen.getByText('- launch/plan.md')).toBeTruthy();
    expect(screen.getByText(/"uri": "x"/)).toBeTruthy();
    expect(screen.getByText('Varnel inspection passed')).toBeTruthy();
    expect(screen.queryByText('Warning')).toBeNull();
  });
});

describe('the hub', () => {
  it('counts a probe that answers after 6 seconds as unhealthy', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const slow: typeof fetch = (_url, init) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => resolve(new Response('ok')), 6000);
        init?.signal?.addEventListener('abort', () => {
          clearTimeout(timer);
          reject(new DOMException('aborted', 'AbortError'));
        });
      });
    const client = createServiceClient({
      name: 'MCP hub',
      baseUrl: () => 'http://127.0.0.1:1',
      getAccessToken: async () => 't',
      fetch: slow,
    });
    const healthy = probeHealth(client);
    await vi.advanceTimersByTimeAsync(6000);
    expect(await healthy).toBe(false);
    expect(warn).toHaveBeenCalledWith('[mcp-health] Probe failed:', expect.any(String));
    vi.useRealTimers();
    warn.mockRestore();
  });

  it('lets members run tools that name no higher role', () => {
    const tool = (requiredRole: string | null): Tool => ({
      name: 't',
      description: '',
      inputSchema: {},
      namespace: 'n',
      requiredRole,
    });
    expect([null, 'member', 'user', 'manager', 'owner'].map((r) => toolAllowed(tool(r)))).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it('words counts and reasons', () => {
    expect([0, 1, 2].map((n) => plural(n, 'namespace'))).toEqual([
      '0 namespaces',
      '1 namespace',
      '2 namespaces',
    ]);
    expect(resolutionReason('', true)).toBe('Approved');
    expect(resolutionReason('  ', false)).toBe('Rejected');
    expect(resolutionReason(' looks fine ', true)).toBe('looks fine');
    expect(toSummary({ namespaces: [{ namespace: 'crm' }] })).toEqual({
      namespaces: [
        {
          namespace: 'crm',
          displayName: 'crm',
          description: null,
          toolCount: 0,
          connectionStatus: 'unknown',
        },
      ],
      pendingCheckpoints: 0,
    });
  });
});

describe('the active inspection rules', () => {
  const rule = {
    id: 'r1',
    name: 'PII',
    description: null,
    ruleType: 'pii',
    severity: 'high',
    isEnabled: true,
  };
  it.each([
    [
      'a failed read shows the error and a retry, not "none"',
      { error: 'permission denied', rules: [] },
      ['permission denied', 'Retry'],
      ['No active inspection rules'],
    ],
    [
      'an empty account says it has none',
      { error: null, rules: [] },
      ['No active inspection rules'],
      ['Retry'],
    ],
    [
      'the rules are listed',
      { error: null, rules: [rule] },
      ['PII'],
      ['No active inspection rules', 'Retry'],
    ],
  ])('%s', (_, state, shown, absent) => {
    const retry = vi.fn();
    const { container } = render(<InspectionRules loading={false} onRetry={retry} {...state} />);
    for (const text of shown) expect(container.textContent).toContain(text);
    for (const text of absent) expect(container.textContent).not.toContain(text);
    if (state.error) {
      screen.getByRole('button', { name: /retry/i }).click();
      expect(retry).toHaveBeenCalledOnce();
    }
  });
});
