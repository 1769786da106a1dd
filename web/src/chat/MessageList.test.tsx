import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { prepareMarkdown } from '../ui/Markdown';
import { createLiveText } from './display';
import {
  createAnswerPreparer,
  MessageList,
  type ListMessage,
  type MessageActions,
} from './MessageList';

vi.mock('../ui/Markdown', async (original) => ({
  ...(await original<typeof import('../ui/Markdown')>()),
  prepareMarkdown: vi.fn(),
}));

afterEach(() => {
  cleanup();
  vi.mocked(prepareMarkdown).mockClear();
});

const paragraphs = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${from + i} of the answer.`).join('\n\n');

describe('preparing a streaming answer ahead', () => {
  const prepared = () => vi.mocked(prepareMarkdown).mock.calls.map(([text]) => text);
  const never = () => false;

  it('prepares each complete block once, never the last (it may still grow)', () => {
    const prepare = createAnswerPreparer();
    expect(prepare('One.\n\nTwo.\n\nThr', never)).toBe(true);
    expect(prepare('One.\n\nTwo.\n\nThree.\n\nFo', never)).toBe(true);
    expect(prepared()).toEqual(['One.\n', 'Two.\n', 'Three.\n']);
  });

  it('stops when the time is up and goes on from there', () => {
    const prepare = createAnswerPreparer();
    let calls = 0;
    expect(prepare('A.\n\nB.\n\nC.\n\nD', () => calls++ >= 1)).toBe(false);
    expect(prepared()).toEqual(['A.\n']);
    expect(prepare('A.\n\nB.\n\nC.\n\nD', never)).toBe(true);
    expect(prepared()).toEqual(['A.\n', 'B.\n', 'C.\n']);
  });

  it('starts again when a retry starts the answer again', () => {
    const prepare = createAnswerPreparer();
    prepare('Lost.\n\nPart.\n\nx', never);
    prepare('New.\n\nx', never);
    expect(prepared()).toEqual(['Lost.\n', 'Part.\n', 'New.\n']);
  });
});

describe('the message list', () => {
  const actions: MessageActions = {
    onCopy: () => Promise.resolve(true),
    onTogglePin: () => undefined,
    onFork: () => undefined,
    onEdit: () => undefined,
    onRegenerate: () => undefined,
    onTravellingCancelled: () => undefined,
  };

  // The page has no layout here; following the end does nothing.
  Element.prototype.scrollTo ??= () => undefined;

  it('keeps what the stream drew when the stored answer takes its place', () => {
    const live = createLiveText();
    const list = (messages: ListMessage[]) => (
      <MessageList
        messages={messages}
        live={live}
        pinned={new Set()}
        busy={false}
        actions={actions}
      />
    );
    const question: ListMessage = { id: 'q', role: 'user', text: 'Tell me a lot' };
    const { container, rerender } = render(list([]));
    rerender(list([question, { id: 'a', role: 'assistant', text: '', streaming: true }]));
    // Long enough to be drawn block by block when stored, in several groups.
    const answer = `${paragraphs(40)}\n\n${'x'.repeat(16_384)}`;
    act(() => live.set(answer));
    const streamed = container.querySelector('[data-streaming] .bc-answer-group');
    expect(container.querySelectorAll('[data-streaming] .bc-answer-block')).toHaveLength(41);

    rerender(list([question, { id: 'a', role: 'assistant', text: answer }]));
    act(() => live.set(''));
    expect(container.querySelector('[data-streaming]')).toBeNull();
    expect(container.querySelector('[data-message-id="a"] .bc-answer-group')).toBe(streamed);
    expect(container.querySelector('[data-message-id="a"]')?.textContent).toContain('Paragraph 39');
  });
});
