import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { prepareMarkdown } from '../ui/Markdown';
import { createLiveText } from './display';
import { dayLabel } from '../ui/Divider';
import { createAnswerPreparer, MessageList, type MessageActions } from './MessageList';
import type { ChatListRow } from './rows';

vi.mock('../ui/Markdown', async (original) => ({
  ...(await original<typeof import('../ui/Markdown')>()),
  prepareMarkdown: vi.fn(),
}));

afterEach(() => {
  cleanup();
  vi.mocked(prepareMarkdown).mockClear();
  vi.restoreAllMocks();
});

const paragraphs = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `Paragraph ${from + i} of the answer.`).join('\n\n');

describe('preparing a streaming answer ahead', () => {
  const prepared = () => vi.mocked(prepareMarkdown).mock.calls.map(([text]) => text);
  const never = () => false;

  it('prepares each complete block once, never the last (it may still grow)', () => {
    const prepare = createAnswerPreparer();
    expect(prepare('One.\n\nTwo.\n\nThr', never)).toBe(15);
    expect(prepare('One.\n\nTwo.\n\nThree.\n\nFo', never)).toBe(22);
    expect(prepared()).toEqual(['One.\n', 'Two.\n', 'Three.\n']);
  });

  it('stops when the time is up, says how far is ready, and goes on from there', () => {
    const prepare = createAnswerPreparer();
    const text = 'A.\n\nB.\n\nC.\n\nD';
    let calls = 0;
    expect(prepare(text, () => calls++ >= 1)).toBe(text.indexOf('B'));
    expect(prepared()).toEqual(['A.\n']);
    // Asking with no time left prepares nothing.
    expect(prepare(text, () => true)).toBe(text.indexOf('B'));
    expect(prepare(text.slice(0, 6), () => true)).toBe(6);
    expect(prepared()).toEqual(['A.\n']);
    expect(prepare(text, never)).toBe(text.length);
    expect(prepared()).toEqual(['A.\n', 'B.\n', 'C.\n']);
    // A shorter part of the same answer is all ready.
    expect(prepare(text.slice(0, 9), () => true)).toBe(9);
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
    onRetry: () => undefined,
    onChooseVersion: () => undefined,
    onTravellingCancelled: () => undefined,
  };

  // The page has no layout here; following the end does nothing.
  Element.prototype.scrollTo ??= () => undefined;

  it('opens a long chat at its end, never drawing its first rows', async () => {
    const rows = Array.from({ length: 300 }, (_, i): ChatListRow => ({
      kind: 'question',
      id: `m${i}`,
      text: `Message ${i}`,
    }));
    const drawn = new Set<string>();
    const note = (records: MutationRecord[]) => {
      for (const r of records)
        for (const node of r.addedNodes)
          if (node instanceof Element)
            for (const row of [node, ...node.querySelectorAll('[data-message-id]')])
              if (row instanceof HTMLElement && row.dataset.messageId)
                drawn.add(row.dataset.messageId);
    };
    const watch = new MutationObserver(note);
    // A window's worth of height for the list, and rows of the estimated size.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(96);
    watch.observe(document.body, { childList: true, subtree: true });
    render(
      <MessageList
        rows={rows}
        live={createLiveText()}
        pinned={new Set()}
        busy={false}
        actions={actions}
      />,
    );
    await act(() => Promise.resolve());
    note(watch.takeRecords());
    watch.disconnect();
    expect(drawn.has('m299')).toBe(true);
    expect(drawn.has('m0')).toBe(false);
    expect(drawn.size).toBeLessThan(40);
  });

  it('brings a search hit near the start of a long chat into view, marks it, and says so once', async () => {
    const rows = Array.from({ length: 300 }, (_, i): ChatListRow => ({
      kind: 'question',
      id: `m${i}`,
      text: `Message ${i}`,
    }));
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(96);
    // Scrolling moves the list's offset and tells the list, as a page with layout would.
    vi.spyOn(Element.prototype, 'scrollTo').mockImplementation(function (
      this: Element,
      options?: ScrollToOptions | number,
    ) {
      if (typeof options === 'object' && options.top !== undefined) this.scrollTop = options.top;
      this.dispatchEvent(new Event('scroll'));
    });
    const done = vi.fn();
    const { container } = render(
      <MessageList
        rows={rows}
        live={createLiveText()}
        pinned={new Set()}
        busy={false}
        actions={actions}
        focus={{ id: 'm5', done }}
      />,
    );
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(done).toHaveBeenCalledTimes(1);
    const marked = container.querySelector('[data-marked]');
    expect(marked?.getAttribute('data-row-id')).toBe('m5');
    expect(marked?.textContent).toContain('Message 5');
  });

  it('keeps what the stream drew when the stored answer takes its place', () => {
    const live = createLiveText();
    const list = (rows: ChatListRow[]) => (
      <MessageList rows={rows} live={live} pinned={new Set()} busy={false} actions={actions} />
    );
    const question: ChatListRow = { kind: 'question', id: 'q', text: 'Tell me a lot' };
    const { container, rerender } = render(list([]));
    rerender(list([question, { kind: 'streaming', id: 'a' }]));
    // Long enough to be drawn block by block when stored, in several groups.
    const answer = `${paragraphs(40)}\n\n${'x'.repeat(16_384)}`;
    act(() => live.set(answer));
    const streamed = container.querySelector('[data-streaming] .bc-answer-group');
    expect(container.querySelectorAll('[data-streaming] .bc-answer-block')).toHaveLength(41);

    rerender(list([question, { kind: 'answer', id: 'a', text: answer }]));
    act(() => live.set(''));
    expect(container.querySelector('[data-streaming]')).toBeNull();
    expect(container.querySelector('[data-message-id="a"] .bc-answer-group')).toBe(streamed);
    expect(container.querySelector('[data-message-id="a"]')?.textContent).toContain('Paragraph 39');
  });

  it('draws day lines and tool cards in their places, and offers regenerate on the last answer before a card', () => {
    const rows: ChatListRow[] = [
      { kind: 'day', id: 'day:2026-12-16', day: '2026-12-16' },
      { kind: 'question', id: 'q', text: 'Find the policy' },
      { kind: 'answer', id: 'a', text: 'Searching.' },
      {
        kind: 'tool',
        id: 'call-1',
        call: {
          id: 'call-1',
          chatId: 'c',
          afterId: 'a',
          name: 'wiki.search',
          args: {},
          loading: true,
        },
      },
    ];
    // Rows that arrive while the chat is open are drawn in the page's flow.
    const list = (r: ChatListRow[]) => (
      <MessageList
        rows={r}
        live={createLiveText()}
        pinned={new Set()}
        busy={false}
        actions={actions}
      />
    );
    const { getByRole, container, rerender } = render(list([]));
    rerender(list(rows));
    expect(getByRole('separator').getAttribute('aria-label')).toBe(dayLabel('2026-12-16'));
    const order = [
      ...container.querySelectorAll('[role="separator"], [data-message-id], [data-tool-call]'),
    ];
    expect(
      order.map((e) => e.getAttribute('data-message-id') ?? e.getAttribute('role') ?? 'tool'),
    ).toEqual(['separator', 'q', 'a', 'tool']);
    expect(container.querySelector('[data-message-id="a"] [title="Regenerate"]')).not.toBeNull();
  });
});

describe('the label of a day', () => {
  const now = new Date(2026, 11, 17, 9, 30);
  it.each([
    ['2026-12-17', 'Today'],
    ['2026-12-16', 'Yesterday'],
    ['2026-11-30', '30/11/2026'],
    ['2025-12-17', '17/12/2025'],
  ])('%s reads %s', (day, label) => {
    expect(dayLabel(day, now)).toBe(label);
  });
});
