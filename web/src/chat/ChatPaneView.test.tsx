import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setIpc } from '../bridge';
import { createFakeBridge } from '../bridge/fake';
import { NOT_AVAILABLE } from '../crypto/e2ee';
import { OutboxEventsProvider } from '../outbox/OutboxEventsProvider';
import { ChatPaneView, type ChatPaneViewProps } from './ChatPaneView';
import { createLiveText } from './display';
import type { MessageActions } from './MessageList';
import type { ChatListRow } from './rows';

// The page has no layout here; following the end does nothing.
Element.prototype.scrollTo ??= () => undefined;

beforeEach(() => {
  // A window's worth of height for the list, and rows of the estimated size.
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(96);
  const bridge = createFakeBridge();
  bridge.handle('bda_outbox_list', () => []);
  bridge.handle('bda_connection_state', () => ({ ai: 'online', im: 'online' }));
  setIpc(bridge.ipc);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const actions: MessageActions = {
  onCopy: async () => true,
  onTogglePin: () => undefined,
  onFork: () => undefined,
  onEdit: () => undefined,
  onRegenerate: () => undefined,
  onRetry: () => undefined,
  onChooseVersion: () => undefined,
  onTravellingCancelled: () => undefined,
};

const asked: ChatListRow[] = [
  { kind: 'question', id: 'q1', text: 'What is a budget?' },
  { kind: 'answer', id: 'a1', text: 'A plan for money.' },
];

/** The pane in one state: a chat with two turns, idle, unless told otherwise. */
function pane(over: {
  rows?: ChatListRow[];
  busy?: boolean;
  liveText?: string;
  banner?: string | null;
  list?: ChatPaneViewProps['list'];
  pins?: { id: string; text: string }[];
}) {
  const live = createLiveText();
  live.set(over.liveText ?? '');
  const props: ChatPaneViewProps = {
    header: {
      title: 'Budgets',
      isTeamChat: false,
      pins: over.pins,
      onOpenPin: vi.fn(),
      providers: [{ id: 'anthropic', displayName: 'Anthropic', isEnabled: true, models: [] }],
      providerId: 'anthropic',
      modelId: null,
      onProvider: vi.fn(),
      onModel: vi.fn(),
      onRename: vi.fn(),
      tokens: 12,
      rateLimit: null,
      warns: false,
      canSummarise: false,
      onSummarise: vi.fn(),
    },
    banner: over.banner ?? null,
    onDismissBanner: vi.fn(),
    list: over.list ?? {
      state: 'ready',
      rows: over.rows ?? asked,
      live,
      pinned: new Set(),
      busy: over.busy ?? false,
      actions,
    },
    composer: {
      text: '',
      onText: vi.fn(),
      attachments: [],
      onAttach: vi.fn(),
      onRemoveAttachment: vi.fn(),
      skill: null,
      onClearSkill: vi.fn(),
      sending: over.busy ?? false,
      scanning: false,
      blocked: false,
      onSend: vi.fn(),
      onStop: vi.fn(),
      tools: [],
    },
    onDropFiles: vi.fn(),
    onCopyLastAnswer: vi.fn(),
  };
  render(
    <OutboxEventsProvider>
      <ChatPaneView {...props} />
    </OutboxEventsProvider>,
  );
  return props;
}

const bubbles = () =>
  [...document.querySelectorAll<HTMLElement>('[data-message-id], [data-streaming]')].map((b) => [
    b.dataset.role ?? 'streaming',
    b.textContent?.trim() ?? '',
  ]);

describe('the chat pane, state by state', () => {
  it('empty: no bubbles, the composer takes a question', () => {
    pane({ rows: [] });
    expect(bubbles()).toEqual([]);
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
  });

  it('streaming: the live answer under the question, Stop instead of Send, no Regenerate', () => {
    const p = pane({
      rows: [
        ...asked,
        { kind: 'question', id: 'q2', text: 'And?' },
        { kind: 'streaming', id: 'a2' },
      ],
      busy: true,
      liveText: 'So far',
    });
    expect(bubbles().at(-1)).toEqual(['streaming', 'So far']);
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Regenerate' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Stop generating' }));
    expect(p.composer.onStop).toHaveBeenCalled();
  });

  it('queued: the travelling question shows with its delivery line and no actions', () => {
    pane({ rows: [...asked, { kind: 'travelling', id: 't1', text: 'Later?', outboxId: 'row-1' }] });
    const travelling = document.querySelector<HTMLElement>('[data-message-id="t1"]')!;
    expect(travelling.dataset.role).toBe('user');
    expect(within(travelling).queryByRole('button', { name: 'Copy' })).toBeNull();
  });

  it('failed: the error in a banner that can be dismissed, the turns kept', () => {
    const p = pane({ banner: 'HTTP_500: upstream down' });
    expect(screen.getByRole('alert').textContent).toContain('HTTP_500: upstream down');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(p.onDismissBanner).toHaveBeenCalled();
    expect(bubbles()).toHaveLength(2);
  });

  it('encrypted and unreadable here: the placeholder in place of the text', () => {
    pane({ rows: [{ kind: 'answer', id: 'a1', text: NOT_AVAILABLE }] });
    expect(bubbles()).toEqual([['assistant', NOT_AVAILABLE]]);
  });

  it('a chat whose messages could not be read says why', () => {
    pane({ list: { state: 'failed', message: 'The chat could not be read.' } });
    expect(screen.getByRole('alert').textContent).toBe('The chat could not be read.');
  });

  it('pins: listed in the header, each opening its message', () => {
    const p = pane({ pins: [{ id: 'a1', text: 'A plan for money.' }] });
    fireEvent.click(screen.getByRole('button', { name: 'Pinned messages' }));
    fireEvent.click(screen.getByRole('button', { name: 'A plan for money.' }));
    expect(p.header.onOpenPin).toHaveBeenCalledWith('a1');
  });
});
