import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { installMemoryRelease, onRelease } from './release';

function setVisibility(doc: Document, state: DocumentVisibilityState) {
  Object.defineProperty(doc, 'visibilityState', { value: state, configurable: true });
  doc.dispatchEvent(new Event('visibilitychange'));
}

describe('memory release', () => {
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((u) => u());
    setVisibility(document, 'visible');
  });

  it('drops what no view shows and empties the caches when the window is hidden, keeps what is shown', () => {
    const queries = new QueryClient();
    const cache = vi.fn();
    undo.push(onRelease(cache), installMemoryRelease(queries));
    queries.setQueryData(['desktop-messages', 'closed'], [1]);
    queries.setQueryData(['desktop-messages', 'open'], [2]);
    const view = new QueryObserver(queries, {
      queryKey: ['desktop-messages', 'open'],
      queryFn: () => [2],
      staleTime: Infinity,
    });
    undo.push(view.subscribe(() => undefined));

    setVisibility(document, 'visible');
    expect(cache).not.toHaveBeenCalled();
    setVisibility(document, 'hidden');

    expect(queries.getQueryData(['desktop-messages', 'closed'])).toBeUndefined();
    expect(queries.getQueryData(['desktop-messages', 'open'])).toEqual([2]);
    expect(cache).toHaveBeenCalled();
  });

  it('empties the caches when a chat’s messages leave the query cache, not for light queries', () => {
    const queries = new QueryClient();
    const cache = vi.fn();
    undo.push(onRelease(cache), installMemoryRelease(queries));
    queries.setQueryData(['desktop-chats'], []);
    queries.removeQueries({ queryKey: ['desktop-chats'] });
    expect(cache).not.toHaveBeenCalled();
    queries.setQueryData(['desktop-messages', 'c1'], []);
    queries.removeQueries({ queryKey: ['desktop-messages', 'c1'] });
    expect(cache).toHaveBeenCalledTimes(1);
  });
});
