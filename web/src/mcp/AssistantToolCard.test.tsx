import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { toModel, type AssistantToolCall } from '../services/toolCalls';
import { AssistantToolCard } from './AssistantToolCard';
import { AWAITING_TEXT, BLOCKED_TEXT } from './ToolCallCard';

afterEach(cleanup);

const call = (over: Partial<AssistantToolCall>): AssistantToolCall => ({
  id: 'tu_1',
  name: 'crm.lookup_customer',
  args: { name: 'Globex', token: '••••••' },
  at: 0,
  round: 0,
  phase: 'done',
  ...over,
});

describe('a tool call of the assistant', () => {
  it('asks before a warned result goes to the model, showing the result and why', () => {
    const onDecide = vi.fn();
    render(
      <AssistantToolCard
        call={call({
          phase: 'asking',
          verdict: 'WARN',
          category: 'pii',
          message: 'The result names a person',
          result: { text: 'Globex: Mark Manager', isError: false },
        })}
        onDecide={onDecide}
      />,
    );
    expect(screen.getByText('Warning · pii')).toBeTruthy();
    expect(screen.getByText('The result names a person')).toBeTruthy();
    expect(screen.getByText('Globex: Mark Manager')).toBeTruthy();
    expect(screen.getByText('Send this result to the model?')).toBeTruthy();
    fireEvent.click(screen.getByText('Don’t send'));
    fireEvent.click(screen.getByText('Send'));
    expect(onDecide.mock.calls).toEqual([
      ['tu_1', false],
      ['tu_1', true],
    ]);
  });

  it.each<[string, Partial<AssistantToolCall>, string[], string[]]>([
    ['running', { phase: 'running' }, ['Running…', 'by the assistant'], []],
    [
      'waiting for a reviewer',
      { phase: 'awaiting', checkpoint: { id: 'cp', status: 'pending' } },
      [AWAITING_TEXT, 'The answer continues once a reviewer decides.'],
      [],
    ],
    [
      'blocked without a message',
      { verdict: 'BLOCK', sent: { kind: 'blocked', text: toModel.blocked(), isError: true } },
      [BLOCKED_TEXT, 'The model was told only that the call was blocked.'],
      [],
    ],
    [
      'declined',
      {
        verdict: 'WARN',
        sent: { kind: 'declined', text: toModel.declined, isError: true },
      },
      ['Not sent to the model'],
      ['Result'],
    ],
    [
      'approved, with its result folded',
      {
        verdict: 'PASS',
        checkpoint: { id: 'cp', status: 'approved', reason: null },
        result: { text: 'Shared.', isError: false },
        sent: { kind: 'result', text: 'Shared.', isError: false },
      },
      ['Approved by a reviewer', 'Result', 'Varnel inspection passed'],
      [],
    ],
    [
      'rejected, with the reason',
      {
        checkpoint: { id: 'cp', status: 'rejected', reason: 'Not this partner' },
        sent: { kind: 'rejected', text: toModel.rejected('Not this partner'), isError: true },
      },
      ['Rejected by a reviewer: Not this partner'],
      ['Result'],
    ],
    [
      'stopped',
      { sent: { kind: 'stopped', text: toModel.notRun, isError: true } },
      ['Not run: the answer was stopped'],
      [],
    ],
  ])('%s', (_, over, shown, hidden) => {
    render(<AssistantToolCard call={call(over)} />);
    for (const text of shown) expect(screen.getByText(text), text).toBeTruthy();
    for (const text of hidden) expect(screen.queryByText(text), text).toBeNull();
    expect(screen.getByText(/"token": "••••••"/)).toBeTruthy();
  });
});
