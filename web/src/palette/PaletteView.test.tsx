import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { PaletteSection } from './model';
import { PaletteView, type PaletteViewProps } from './PaletteView';

afterEach(cleanup);

const sections: PaletteSection[] = [
  {
    id: 'chats',
    items: [{ kind: 'chat', chatId: 'c1', label: 'Budget', team: false, when: null }],
  },
  {
    id: 'messages',
    items: [
      {
        kind: 'message',
        label: 'Bea Owner',
        detail: '18/12/2026 10:00',
        hit: {
          accountId: 'a',
          kind: 'dm',
          conversationId: 'a:b',
          id: 'm1',
          senderId: 'b',
          role: null,
          createdAt: '2026-12-18T10:00:00Z',
          title: null,
          snippet: [
            { text: 'the ', match: false },
            { text: 'budget', match: true },
            { text: ' is due', match: false },
          ],
        },
      },
    ],
  },
];

function renderPalette(over: Partial<PaletteViewProps> = {}) {
  const props: PaletteViewProps = {
    query: 'budget',
    onQuery: vi.fn(),
    sections,
    active: 0,
    onActive: vi.fn(),
    onChoose: vi.fn(),
    onClose: vi.fn(),
    searching: false,
    messageNote: null,
    ...over,
  };
  render(<PaletteView {...props} />);
  return props;
}

describe('the palette', () => {
  it('lists each section under its heading, the words found marked', () => {
    renderPalette();
    expect(screen.getByRole('group', { name: 'Chats' })).toBeTruthy();
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(screen.getByText('budget', { selector: 'mark' })).toBeTruthy();
  });

  it.each([
    ['ArrowDown', 0, 1],
    ['ArrowUp', 0, 1],
    ['ArrowDown', 1, 0],
  ])('%s from row %i moves to row %i (wrapping)', (key, active, next) => {
    const p = renderPalette({ active });
    fireEvent.keyDown(screen.getByRole('combobox'), { key });
    expect(p.onActive).toHaveBeenCalledWith(next);
  });

  it('opens the row the keyboard is on with Enter, and a row clicked', () => {
    const p = renderPalette({ active: 1 });
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'Enter' });
    expect(p.onChoose).toHaveBeenCalledWith(sections[1]!.items[0]);
    fireEvent.click(screen.getByText('Budget'));
    expect(p.onChoose).toHaveBeenLastCalledWith(sections[0]!.items[0]);
  });

  it('asks for more messages from its own row', () => {
    const more = vi.fn();
    renderPalette({ active: 2, onMoreMessages: more });
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'Enter' });
    expect(more).toHaveBeenCalled();
  });

  it('says when nothing matches, and what the message search is doing', () => {
    renderPalette({
      sections: [],
      query: 'xylophone',
      messageNote: 'Messages: the server’s search only',
    });
    expect(screen.getByText('Nothing matches “xylophone”')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Messages: the server’s search only');
  });
});
