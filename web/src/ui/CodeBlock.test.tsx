import { cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { CodeCopier } from './CodeBlock';
import { Markdown } from './Markdown';

afterEach(cleanup);

describe('a code block in an answer', () => {
  const text = '```python\ndef f(x):\n    return x  # twice\n```';

  it('names its language, copies its text, wraps on demand and is highlighted once still', async () => {
    const copy = vi.fn(async () => true);
    const { container, getByRole } = render(
      <CodeCopier.Provider value={copy}>
        <Markdown text={text} />
      </CodeCopier.Provider>,
    );
    expect(container.querySelector('.bc-code-language')?.textContent).toBe('python');
    fireEvent.click(getByRole('button', { name: 'Copy code' }));
    expect(copy).toHaveBeenCalledWith('def f(x):\n    return x  # twice');
    await waitFor(() =>
      expect(getByRole('button', { name: 'Copy code' }).textContent).toBe('Copied'),
    );

    const wrap = getByRole('button', { name: 'Wrap long lines' });
    fireEvent.click(wrap);
    expect(container.querySelector('pre')?.className).toBe('bc-code-wrap');
    expect(wrap.getAttribute('aria-pressed')).toBe('true');

    await waitFor(() => expect(container.querySelector('.hljs-keyword')?.textContent).toBe('def'));
    expect(container.querySelector('.hljs-comment')?.textContent).toBe('# twice');
    expect(container.querySelector('code')?.textContent).toBe('def f(x):\n    return x  # twice');
  });

  it('shows a block without a language, or of an unknown one, plain', async () => {
    const { container } = render(
      <Markdown text={'```\nplain words\n```\n\n```nosuchlang\nx = 1\n```'} />,
    );
    const labels = [...container.querySelectorAll('.bc-code-language')].map((l) => l.textContent);
    expect(labels).toEqual(['text', 'nosuchlang']);
    await new Promise((r) => setTimeout(r, 400));
    expect(container.querySelector('[class^="hljs-"]')).toBeNull();
  });
});
