import { cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { escapeCurrency, Markdown } from './Markdown';

afterEach(cleanup);

const html = (text: string) => render(<Markdown text={text} />).container.innerHTML;

describe('markdown', () => {
  it('renders GitHub Flavored Markdown', () => {
    const out = html(
      [
        '# Title',
        '',
        '| a | b |',
        '|---|---|',
        '| 1 | 2 |',
        '',
        '~~gone~~ and https://example.org',
        '',
        '- [x] done',
        '',
        '```ts',
        'const x = 1;',
        '```',
      ].join('\n'),
    );
    expect(out).toContain('<h1>Title</h1>');
    expect(out).toContain('<td>1</td>');
    expect(out).toContain('<del>gone</del>');
    expect(out).toContain('<a href="https://example.org">');
    expect(out).toMatch(/<input[^>]*type="checkbox"/);
    expect(out).toContain('<code class="language-ts">const x = 1;</code>');
  });

  // Whatever the text, the rendered tree holds no active content.
  function assertInert(root: HTMLElement) {
    expect(
      root.querySelector('script, iframe, object, embed, style, form, input:not([type=checkbox])'),
    ).toBeNull();
    for (const el of root.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) {
        expect(attr.startsWith('on') || attr === 'style' || attr === 'srcdoc').toBe(false);
      }
      const href = el.getAttribute('href');
      if (href !== null) expect(href).toMatch(/^(https?:|irc:|ircs:|mailto:|xmpp:|#|$)/i);
      const src = el.getAttribute('src');
      if (src !== null) expect(src).toMatch(/^https?:/i);
      const id = el.getAttribute('id');
      if (id !== null) expect(id.startsWith('user-content-')).toBe(true);
    }
  }

  const hostile: [string, string][] = [
    ['a script element', '<script>alert(1)</script>'],
    ['a raw HTML block', '<div onclick="alert(1)">x</div>\n\nafter'],
    ['an event-handler attribute', '<img src="https://x.example/a.png" onerror="alert(1)">'],
    ['a javascript: link', '[click](javascript:alert(1))'],
    ['an entity-hidden javascript: link', '[click](jav&#x61;script:alert(1))'],
    ['a reference-style javascript: link', '[click][r]\n\n[r]: javascript:alert(1)'],
    ['a data: image', '![x](data:image/png;base64,AAAA)'],
    ['a data: link', '[x](data:text/html;base64,PHNjcmlwdD4=)'],
    ['a vbscript: autolink', '<vbscript:msgbox(1)>'],
    ['an iframe', '<iframe src="https://evil.example"></iframe>'],
    ['a style attribute', '<span style="position:fixed">x</span>'],
    ['a clobbering id', '<a id="root" name="root">x</a>'],
  ];
  it.each(hostile)('neutralises %s', (_name, text) => {
    const { container } = render(<Markdown text={text} />);
    assertInert(container);
  });

  it('shows raw HTML as text rather than dropping what the model wrote', () => {
    const { container } = render(<Markdown text={'Use <b>bold</b> tags'} />);
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toContain('Use <b>bold</b> tags');
  });

  it('keeps only language- classes on code and prefixes ids', () => {
    const out = html('Text[^1]\n\n[^1]: Note');
    expect(out).toMatch(/id="user-content-/);
    expect(out).not.toMatch(/ id="fn/);
    const code = html('```js evil\nx\n```');
    expect(code).toContain('class="language-js"');
  });

  it('shows a remote image as a link with a note, never loading it', () => {
    const opened: string[] = [];
    const { container } = render(
      <Markdown
        text="![A chart](https://img.example/chart.png)"
        onOpenLink={(h) => opened.push(h)}
      />,
    );
    expect(container.querySelector('img')).toBeNull();
    const link = container.querySelector('[data-blocked-image] a')!;
    expect(link.textContent).toBe('A chart');
    fireEvent.click(link);
    expect(opened).toEqual(['https://img.example/chart.png']);
    expect(container.textContent).toContain('remote images are blocked for privacy');
  });

  it('hands web and mail links to its opener and no other scheme', () => {
    const opened: string[] = [];
    const { container } = render(
      <Markdown
        text={
          '[site](https://example.org/a), [mail](mailto:a@b.example) and [chat](irc://irc.example/x)'
        }
        onOpenLink={(href) => opened.push(href)}
      />,
    );
    for (const a of container.querySelectorAll('a')) fireEvent.click(a);
    expect(opened).toEqual(['https://example.org/a', 'mailto:a@b.example']);
  });

  it('opens nothing without an opener', () => {
    const { container } = render(<Markdown text={'[site](https://example.org/a)'} />);
    expect(() => fireEvent.click(container.querySelector('a')!)).not.toThrow();
  });
});

describe('formulas', () => {
  it('are typeset inline and on their own lines once the typesetter is in, and stay inert', async () => {
    const text =
      'Euler: $e^{i\\pi} + 1 = 0$ and $\\href{javascript:alert(1)}{x}$\n\n$$\n\\int_0^1 x\\,dx = \\frac{1}{2}\n$$';
    const { container } = render(<Markdown text={text} />);
    await waitFor(() => expect(container.querySelectorAll('.katex')).toHaveLength(3), {
      timeout: 5000,
    });
    expect(container.querySelector('.katex-display')).not.toBeNull();
    for (const a of container.querySelectorAll('a'))
      expect(a.getAttribute('href') ?? '').not.toMatch(/javascript:/i);
    expect(container.querySelector('pre')).toBeNull();
  });

  it('leave a text with dollars that are not formulas as written', async () => {
    const { container } = render(<Markdown text={'It costs $5 or $6, you decide.'} />);
    await waitFor(() => expect(container.textContent).toContain('It costs $5 or $6'));
  });
});

describe('money is not a formula', () => {
  it.each([
    ['It costs $5 or $6.', 'It costs \\$5 or \\$6.'],
    ['Inline $x$ and `echo $1` stay.', 'Inline $x$ and `echo $1` stay.'],
    ['```sh\necho $1\n```', '```sh\necho $1\n```'],
    ['Already \\$5 and $$2$$', 'Already \\$5 and $$2$$'],
  ])('%j', (text, escaped) => expect(escapeCurrency(text)).toBe(escaped));
});
