// A fenced code block of rendered Markdown: its language above it, a Copy
// button and a wrapping toggle, and its tokens highlighted (highlight.js
// through lowlight, loaded when the first block with a language is drawn,
// and run a moment after the block stops changing, so a block that grows
// while an answer streams is not highlighted on every frame).

import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { Check, Copy, WrapText } from 'lucide-react';
import {
  createContext,
  isValidElement,
  useContext,
  useEffect,
  useState,
  type ComponentProps,
  type ReactElement,
  type ReactNode,
} from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';

import { onRelease } from '../lib/release';
import { t } from './i18n';
import { useBriefly } from './useBriefly';

/** Copies a block's text (with the clipboard's retention); resolves whether it did. */
export type CopyCode = (text: string) => Promise<boolean>;
export const CodeCopier = createContext<CopyCode | null>(null);

/** How long a block must stay the same before it is highlighted. */
export const HIGHLIGHT_DELAY_MS = 150;
/** Longer blocks are shown plain (highlighting them would hold up the page). */
const HIGHLIGHT_LIMIT = 100_000;

type Lowlight = {
  registered(name: string): boolean;
  highlight(lang: string, code: string): Parameters<typeof toJsxRuntime>[0];
};
let loading: Promise<Lowlight> | null = null;
const loadHighlighter = () =>
  (loading ??= import('lowlight').then(({ common, createLowlight }) => createLowlight(common)));

/** Loads the highlighter ahead of its first use (idle time after the chat view opens). */
export function preloadHighlighter(): void {
  void loadHighlighter().catch(() => {
    loading = null;
  });
}

const highlighted = new Map<string, ReactNode>();
onRelease(() => highlighted.clear());
const cacheKey = (language: string, text: string) => `${language}\u0000${text}`;

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (isValidElement<{ children?: ReactNode }>(node)) return textOf(node.props.children);
  return '';
}

function useHighlight(text: string, language: string | null): ReactNode | null {
  const key = language ? cacheKey(language, text) : null;
  const [, setDone] = useState(0);
  useEffect(() => {
    if (!language || !key || highlighted.has(key) || text.length > HIGHLIGHT_LIMIT) return;
    let live = true;
    const timer = setTimeout(() => {
      loadHighlighter()
        .then((lowlight) => {
          if (!lowlight.registered(language)) return;
          const tree = lowlight.highlight(language, text);
          highlighted.set(key, toJsxRuntime(tree, { Fragment, jsx, jsxs }));
          if (live) setDone((n) => n + 1);
        })
        .catch(() => undefined);
    }, HIGHLIGHT_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key, language, text]);
  return key ? (highlighted.get(key) ?? null) : null;
}

export function CodeBlock({ children }: ComponentProps<'pre'>) {
  const code = isValidElement<{ className?: string; children?: ReactNode }>(children)
    ? (children as ReactElement<{ className?: string; children?: ReactNode }>)
    : null;
  const className = code?.props.className ?? '';
  const language = /(?:^|\s)language-(\S+)/.exec(className)?.[1] ?? null;
  const text = textOf(code?.props.children ?? children).replace(/\n$/, '');
  const copy = useContext(CodeCopier);
  const [wrap, setWrap] = useState(false);
  const [copied, showCopied] = useBriefly();
  const tokens = useHighlight(text, language);
  return (
    <div className="bc-code" data-code-block={language ?? ''}>
      <div className="bc-code-bar">
        <span className="bc-code-language">{language ?? t('chat.codeText')}</span>
        <button
          type="button"
          className="bc-code-action"
          aria-pressed={wrap}
          title={t('chat.wrapLines')}
          aria-label={t('chat.wrapLines')}
          onClick={() => setWrap((w) => !w)}
        >
          <WrapText size={13} aria-hidden />
        </button>
        {copy && (
          <button
            type="button"
            className="bc-code-action"
            title={t('chat.copyCode')}
            aria-label={t('chat.copyCode')}
            onClick={() => void copy(text).then((ok) => ok && showCopied())}
          >
            {copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
            <span>{copied ? t('chat.copied') : t('chat.copy')}</span>
          </button>
        )}
      </div>
      <pre className={wrap ? 'bc-code-wrap' : undefined}>
        <code className={tokens ? `${className} hljs` : className}>{tokens ?? text}</code>
      </pre>
    </div>
  );
}
