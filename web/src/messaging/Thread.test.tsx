import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CommandError, createFakeBridge } from '../bridge/fake';
import { useUiStore } from '../state/uiStore';
import { ThreadInput, ThreadMessages, type ThreadMessage } from './Thread';

// A window's worth of height for the thread, and rows of some height, as a
// page with layout has (the list draws only the rows in view).
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(56);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useUiStore.setState({ drafts: {} });
});

const field = () => screen.getByLabelText('Message') as HTMLTextAreaElement;

describe('the message input', () => {
  it('sends the trimmed text on Enter and clears the field at once', async () => {
    const sent: string[] = [];
    render(<ThreadInput conversation="dm:p1" onSend={async (t) => void sent.push(t)} />);
    fireEvent.change(field(), { target: { value: '  hello  ' } });
    await act(async () => {
      fireEvent.keyDown(field(), { key: 'Enter' });
    });
    expect(sent).toEqual(['hello']);
    expect(field().value).toBe('');
  });

  it('keeps a line break on Shift+Enter and never sends blank text', () => {
    const sent: string[] = [];
    render(<ThreadInput conversation="dm:p1" onSend={async (t) => void sent.push(t)} />);
    fireEvent.change(field(), { target: { value: '   ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.keyDown(field(), { key: 'Enter', shiftKey: true });
    expect(sent).toEqual([]);
    expect((screen.getByLabelText('Send') as HTMLButtonElement).disabled).toBe(true);
  });

  it('gives the text back with the error when nothing could be queued', async () => {
    let fail: (e: Error) => void = () => undefined;
    render(
      <ThreadInput
        conversation="dm:p1"
        onSend={() => new Promise((_, reject) => (fail = reject))}
      />,
    );
    fireEvent.change(field(), { target: { value: 'not lost' } });
    fireEvent.click(screen.getByLabelText('Send'));
    expect(field().value).toBe('');
    await act(async () =>
      fail(new Error('Cannot send encrypted message: no registered device keys')),
    );
    expect(field().value).toBe('not lost');
    expect(screen.getByRole('alert').textContent).toContain('no registered device keys');
  });

  it('keeps each conversation its own draft, and gives a failed text back to its own', async () => {
    let fail: (e: Error) => void = () => undefined;
    const input = (conversation: string) => (
      <ThreadInput
        conversation={conversation}
        onSend={() => new Promise((_, reject) => (fail = reject))}
      />
    );
    const { rerender } = render(input('dm:bea'));
    fireEvent.change(field(), { target: { value: 'for Bea' } });
    rerender(input('dm:cal'));
    expect(field().value).toBe('');
    fireEvent.change(field(), { target: { value: 'for Cal' } });
    rerender(input('dm:bea'));
    expect(field().value).toBe('for Bea');

    // Sent to Bea; Cal's conversation is open when it fails.
    fireEvent.click(screen.getByLabelText('Send'));
    rerender(input('dm:cal'));
    await act(async () => fail(new Error('offline and the outbox is full')));
    expect(field().value).toBe('for Cal');
    expect(screen.queryByRole('alert')).toBeNull();
    rerender(input('dm:bea'));
    expect(field().value).toBe('for Bea');
    expect(screen.getByRole('alert').textContent).toContain('outbox is full');
  });

  it('shows an outbox refusal in words, never "[object Object]"', async () => {
    // A refused enqueue, as the native core answers it over the bridge.
    const fake = createFakeBridge();
    fake.handle('bda_outbox_enqueue', () => {
      throw new CommandError({
        kind: 'PayloadTooLarge',
        detail: { actual: 300000 },
        message: 'The message is too large to queue (300000 bytes; the limit is 256 KiB).',
      });
    });
    render(
      <ThreadInput conversation="dm:p1" onSend={() => fake.ipc.invoke('bda_outbox_enqueue')} />,
    );
    fireEvent.change(field(), { target: { value: 'hello' } });
    await act(async () => fireEvent.click(screen.getByLabelText('Send')));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('too large to queue');
    expect(alert.textContent).not.toContain('[object Object]');
    expect(field().value).toBe('hello');
  });

  it('keeps what was typed meanwhile after the text that failed', async () => {
    let fail: (e: Error) => void = () => undefined;
    render(
      <ThreadInput
        conversation="dm:p1"
        onSend={() => new Promise((_, reject) => (fail = reject))}
      />,
    );
    fireEvent.change(field(), { target: { value: 'first' } });
    fireEvent.click(screen.getByLabelText('Send'));
    fireEvent.change(field(), { target: { value: 'second' } });
    await act(async () => fail(new Error('enqueue failed')));
    expect(field().value).toBe('first\nsecond');
    expect(screen.getByRole('alert').textContent).toContain('enqueue failed');
  });
});

describe('a thread with earlier messages', () => {
  const page = (n: number): ThreadMessage[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `m${i}`,
      senderId: 'them',
      text: `text ${i}`,
      createdAt: '2026-01-01T00:00:00Z',
    }));
  const thread = (messages: ThreadMessage[], onShowEarlier: () => void, loading = false) => (
    <ThreadMessages
      messages={messages}
      userId="me"
      nameOf={() => null}
      onCancelled={() => undefined}
      earlier={100}
      onShowEarlier={onShowEarlier}
      loading={loading ? <p>Loading…</p> : undefined}
    />
  );

  it('asks for one page at a time, and none while nothing is on screen', () => {
    // jsdom lays nothing out, so the thread never fills its window: it keeps asking.
    let asked = 0;
    const ask = () => void asked++;
    const { rerender } = render(thread(page(50), ask, true));
    expect(asked).toBe(0);
    rerender(thread(page(50), ask));
    expect(asked).toBe(1);
    // The page asked for is still being read: no second request meanwhile.
    rerender(thread(page(50), ask));
    rerender(thread(page(50), ask));
    expect(asked).toBe(1);
    rerender(thread(page(100), ask));
    expect(asked).toBe(2);
  });
});

describe('a message that left the queue unsent', () => {
  it.each([
    ['expired', 'Not sent: it expired in the queue (“See you at ten”)'],
    ['cancelled', 'Not sent: it was cancelled from the queue (“See you at ten”)'],
  ] as const)('%s leaves a note in its place, not a bubble', (ended, note) => {
    const messages: ThreadMessage[] = [
      {
        id: 'p1',
        senderId: 'me',
        text: 'See you at ten',
        createdAt: '2026-12-17T09:00:00Z',
        ended,
      },
    ];
    render(
      <ThreadMessages
        messages={messages}
        userId="me"
        nameOf={() => null}
        onCancelled={() => undefined}
      />,
    );
    expect(screen.getByRole('note').textContent).toBe(note);
    expect(document.querySelector('[data-bubble]')).toBeNull();
  });
});

describe('a thread while the reader looks back', () => {
  const msg = (id: string, senderId: string, unread = false): ThreadMessage => ({
    id,
    senderId,
    text: id,
    createdAt: '2026-12-17T09:00:00Z',
    unread,
  });
  const list = (messages: ThreadMessage[]) => (
    <ThreadMessages
      messages={messages}
      userId="me"
      nameOf={() => null}
      onCancelled={() => undefined}
    />
  );

  it('marks where the unread messages began when it opened, and keeps the mark there', () => {
    const { rerender } = render(
      list([msg('a', 'bea'), msg('b', 'bea', true), msg('c', 'bea', true)]),
    );
    const before = () =>
      [...document.querySelectorAll('[aria-label="New"], [data-message-id]')].map(
        (e) => e.getAttribute('data-message-id') ?? 'New',
      );
    expect(before()).toEqual(['a', 'New', 'b', 'c']);
    // Read meanwhile: the line stays where the reader left off.
    rerender(list([msg('a', 'bea'), msg('b', 'bea'), msg('c', 'bea'), msg('d', 'bea')]));
    expect(before()).toEqual(['a', 'New', 'b', 'c', 'd']);
  });

  it('tells of a new message instead of pulling the reader down, but follows their own', () => {
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(2000);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(500);
    const { rerender } = render(list([msg('a', 'bea'), msg('b', 'me')]));
    const thread = screen.getByTestId('thread');
    const button = screen.getByText('New messages ↓') as HTMLButtonElement;
    expect(button.hidden).toBe(true);
    // The reader scrolls back through history.
    thread.scrollTop = 200;
    fireEvent.scroll(thread);
    rerender(list([msg('a', 'bea'), msg('b', 'me'), msg('c', 'bea')]));
    expect(thread.scrollTop).toBe(200);
    expect(button.hidden).toBe(false);
    rerender(list([msg('a', 'bea'), msg('b', 'me'), msg('c', 'bea'), msg('d', 'me')]));
    expect(thread.scrollTop).toBe(2000);
    expect(button.hidden).toBe(true);
  });
});

describe('mentioning someone', () => {
  const member = (userId: string, name: string, email: string) => ({
    userId,
    name,
    email,
    pictureUrl: null,
    role: 'member',
  });
  const people = [
    member('b', 'Bea Owner', 'bea@acme.example'),
    member('m', 'Mark Manager', 'mark@acme.example'),
    member('n', '', 'nameless@acme.example'),
  ];

  it('offers the members matching what follows "@", and puts the chosen one in', () => {
    render(
      <ThreadInput conversation="chat:c1" mentionables={people} onSend={async () => undefined} />,
    );
    fireEvent.change(field(), { target: { value: 'ask @ma', selectionStart: 7 } });
    const options = () => screen.queryAllByRole('option').map((o) => o.textContent);
    expect(options()).toEqual(['Mark Manager@"Mark Manager"']);
    fireEvent.change(field(), { target: { value: 'ask @', selectionStart: 5 } });
    expect(options()).toHaveLength(3);
    fireEvent.keyDown(field(), { key: 'ArrowDown' });
    fireEvent.keyDown(field(), { key: 'ArrowDown' });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(field().value).toBe('ask @nameless ');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('sends on Enter when nothing is offered, and Escape closes the list', async () => {
    const sent: string[] = [];
    render(
      <ThreadInput
        conversation="chat:c1"
        mentionables={people}
        onSend={async (t) => void sent.push(t)}
      />,
    );
    fireEvent.change(field(), { target: { value: 'hi @zz', selectionStart: 6 } });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.change(field(), { target: { value: 'hi @b', selectionStart: 5 } });
    fireEvent.keyDown(field(), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    await act(async () => {
      fireEvent.keyDown(field(), { key: 'Enter' });
    });
    expect(sent).toEqual(['hi @b']);
  });
});

describe('read receipts', () => {
  it('says "Seen" once, under the newest of the user’s messages the partner has read', () => {
    const m = (id: string, senderId: string, seen = false): ThreadMessage => ({
      id,
      senderId,
      text: id,
      createdAt: '2026-12-17T09:00:00Z',
      seen,
    });
    render(
      <ThreadMessages
        messages={[m('a', 'me', true), m('b', 'me', true), m('c', 'bea'), m('d', 'me')]}
        userId="me"
        nameOf={() => null}
        onCancelled={() => undefined}
      />,
    );
    const seen = [...document.querySelectorAll('[data-seen]')].map((e) =>
      e.closest('[data-message-id]')?.getAttribute('data-message-id'),
    );
    expect(seen).toEqual(['b']);
  });
});

describe('a message’s parts and controls', () => {
  const actions = () => ({
    onReply: vi.fn(),
    onEdit: vi.fn(async () => undefined),
    onDelete: vi.fn(),
    onReact: vi.fn(),
    onDownload: vi.fn(),
    imageUrl: vi.fn(async () => 'blob:app://localhost/1'),
    nameOf: (id: string | null) => (id === 'me' ? 'You' : 'Bea'),
  });
  const base: ThreadMessage = {
    id: 'm',
    senderId: 'me',
    text: 'Noon works',
    createdAt: '2026-12-18T10:00:00Z',
  };
  const show = (messages: ThreadMessage[], a = actions()) => {
    render(
      <ThreadMessages
        messages={messages}
        userId="me"
        nameOf={() => 'Bea'}
        onCancelled={() => undefined}
        actions={a}
      />,
    );
    return a;
  };
  const labelled = (label: string) => screen.getByRole('button', { name: label });
  // The controls are drawn for the message under the pointer.
  const point = (id: string) =>
    fireEvent.mouseEnter(document.querySelector(`[data-message-id="${id}"]`)!);

  it('reply, react, edit and delete call their actions; an edit saves on Enter', async () => {
    const a = show([base]);
    expect(screen.queryByRole('button', { name: 'Reply' })).toBeNull();
    point('m');
    fireEvent.click(labelled('Reply'));
    expect(a.onReply).toHaveBeenCalledWith('m');
    fireEvent.click(labelled('Delete message'));
    expect(a.onDelete).toHaveBeenCalledWith('m');
    fireEvent.click(labelled('Edit message'));
    const editor = screen.getByLabelText('Edit message') as HTMLTextAreaElement;
    expect(editor.value).toBe('Noon works');
    fireEvent.change(editor, { target: { value: '12:30 works' } });
    await act(async () => {
      fireEvent.keyDown(editor, { key: 'Enter' });
    });
    expect(a.onEdit).toHaveBeenCalledWith('m', '12:30 works');
  });

  it('others’ messages cannot be edited or deleted, only answered and reacted to', () => {
    show([{ ...base, senderId: 'bea' }]);
    point('m');
    expect(screen.queryByRole('button', { name: 'Edit message' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Delete message' })).toBeNull();
    expect(labelled('Reply')).toBeTruthy();
  });

  it('a deleted message shows so and offers nothing; an edited one says it was', () => {
    show([
      { ...base, id: 'gone', deleted: true, text: '' },
      { ...base, id: 'changed', edited: true },
    ]);
    expect(screen.getByText('Message deleted')).toBeTruthy();
    point('gone');
    point('changed');
    expect(screen.getAllByRole('button', { name: 'Reply' })).toHaveLength(1);
    expect(screen.getByText(/edited/)).toBeTruthy();
  });

  it('shows the quote, the reactions with who, and the files (a file-only message without its caption)', () => {
    const a = show([
      {
        ...base,
        senderId: 'bea',
        text: '📎 notes.txt',
        quote: { id: 'q', senderId: 'me', text: 'Lunch?' },
        files: [{ name: 'notes.txt', type: 'text/plain', size: 2048, path: 'p/1', scan: 'pass' }],
        reactions: [{ emoji: '👍', userIds: ['me', 'bea'], mine: true }],
      },
    ]);
    expect(screen.getByText('Lunch?')).toBeTruthy();
    expect(screen.queryByText('📎 notes.txt')).toBeNull();
    expect(screen.getByText('notes.txt')).toBeTruthy();
    const reaction = screen.getByRole('button', { name: '👍 2' });
    expect(reaction.getAttribute('title')).toBe('You, Bea');
    expect(reaction.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(reaction);
    expect(a.onReact).toHaveBeenCalledWith('m', '👍');
    fireEvent.click(labelled('Download notes.txt'));
    expect(a.onDownload).toHaveBeenCalledWith(expect.objectContaining({ name: 'notes.txt' }));
  });
});

describe('the input with files and a reply', () => {
  it('sends the attached files with the text, and a message of files alone', async () => {
    const sent: [string, string[]][] = [];
    render(
      <ThreadInput
        conversation="dm:p1"
        canAttach
        reply={{ name: 'Bea', text: 'Lunch?' }}
        onSend={async (text, files) => void sent.push([text, files.map((f) => f.name)])}
      />,
    );
    expect(screen.getByText(/Replying to Bea:/)).toBeTruthy();
    const picker = screen.getByLabelText('Attach a file', {
      selector: 'input',
    }) as HTMLInputElement;
    fireEvent.change(picker, {
      target: { files: [new File(['x'], 'a.txt', { type: 'text/plain' })] },
    });
    expect(screen.getByText('a.txt')).toBeTruthy();
    expect((screen.getByLabelText('Send') as HTMLButtonElement).disabled).toBe(false);
    await act(async () => {
      fireEvent.click(screen.getByLabelText('Send'));
    });
    expect(sent).toEqual([['', ['a.txt']]]);
    expect(screen.queryByText('a.txt')).toBeNull();
  });

  it('tells of typing while there is text, and of stopping when it is sent', async () => {
    const onTyping = vi.fn();
    const onStopped = vi.fn();
    render(
      <ThreadInput
        conversation="dm:p1"
        onTyping={onTyping}
        onStopped={onStopped}
        onSend={async () => undefined}
      />,
    );
    fireEvent.change(field(), { target: { value: 'h' } });
    expect(onTyping).toHaveBeenCalled();
    await act(async () => {
      fireEvent.keyDown(field(), { key: 'Enter' });
    });
    expect(onStopped).toHaveBeenCalled();
  });
});

describe('a long thread', () => {
  it('draws only the rows near the end it opens on', async () => {
    const messages = Array.from({ length: 1000 }, (_, i): ThreadMessage => ({
      id: `m${i}`,
      senderId: i % 2 ? 'me' : 'bea',
      text: `Message ${i}`,
      createdAt: new Date(Date.UTC(2026, 11, 18, 9, 0, i)).toISOString(),
    }));
    render(
      <ThreadMessages
        messages={messages}
        userId="me"
        nameOf={() => 'Bea'}
        onCancelled={() => undefined}
      />,
    );
    await act(() => Promise.resolve());
    const drawn = [...document.querySelectorAll('[data-message-id]')].map(
      (li) => (li as HTMLElement).dataset.messageId,
    );
    expect(drawn).toContain('m999');
    expect(drawn).not.toContain('m0');
    expect(drawn.length).toBeLessThan(60);
  });
});
