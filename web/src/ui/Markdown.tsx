// Markdown of assistant turns and release notes: GitHub Flavored Markdown,
// sanitised with GitHub's allow-list. Raw HTML in the text is shown as text,
// never interpreted; links may only use http, https, irc, ircs, mailto and
// xmpp, images only http and https; ids and names get the "user-content-"
// prefix; code keeps only "language-*" classes. Links open in the system
// browser, never in the window.

import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import {
  createContext,
  memo,
  useContext,
  useSyncExternalStore,
  type ComponentProps,
  type ReactNode,
} from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import rehypeSanitize, { defaultSchema, type Options as SanitizeSchema } from 'rehype-sanitize';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { Image } from 'lucide-react';

import { onRelease } from '../lib/release';
import { CodeBlock, preloadHighlighter } from './CodeBlock';
import { t } from './i18n';

// GitHub's allow-list, spelled out where this client depends on it.
export const markdownSchema: SanitizeSchema = {
  ...defaultSchema,
  clobberPrefix: 'user-content-',
  protocols: {
    ...defaultSchema.protocols,
    href: ['http', 'https', 'irc', 'ircs', 'mailto', 'xmpp'],
    src: ['http', 'https'],
  },
  attributes: {
    ...defaultSchema.attributes,
    code: [['className', /^language-./]],
  },
};

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

const FLOW_PARENTS = new Set(['root', 'blockquote', 'listItem', 'footnoteDefinition']);

/**
 * Raw HTML in the text becomes plain text: shown as written, never parsed
 * as markup, so an answer about HTML keeps its tags visible.
 */
export function remarkHtmlAsText() {
  const walk = (node: MdNode) => {
    // Literal nodes (code, formulas) have no children and get none.
    if (!node.children) return;
    node.children = node.children.map((child) => {
      if (child.type !== 'html') {
        walk(child);
        return child;
      }
      const text: MdNode = { type: 'text', value: child.value ?? '' };
      return FLOW_PARENTS.has(node.type) ? { type: 'paragraph', children: [text] } : text;
    });
  };
  return (tree: MdNode) => walk(tree);
}

const OPENABLE = /^(https?:|mailto:)/i;

/** Opens a web or mail link outside the page (the caller's, through `Markdown`). */
export type OpenLink = (href: string) => void;
const LinkOpener = createContext<OpenLink | null>(null);

// A link of rendered text: in-page footnote links stay in the page; web and
// mail links go to the opener; other schemes are not opened. It reads the
// opener when drawn, so rendered text can be kept and shown again.
function Link(props: ComponentProps<'a'>) {
  const open = useContext(LinkOpener);
  return (
    <a
      {...props}
      onClick={(e) => {
        e.preventDefault();
        const href = e.currentTarget.getAttribute('href') ?? '';
        if (href.startsWith('#')) {
          // Footnote targets carry the sanitiser's prefix once more than their links.
          const id = decodeURIComponent(href.slice(1));
          (
            document.getElementById(id) ?? document.getElementById(`user-content-${id}`)
          )?.scrollIntoView();
          return;
        }
        if (OPENABLE.test(href)) open?.(href);
      }}
    />
  );
}

// A remote image is never fetched (the content policy blocks it, and a
// request would tell its server who read the answer): it is shown as a
// link to open outside, with a note.
function BlockedImage({ src, alt }: ComponentProps<'img'>) {
  const href = typeof src === 'string' ? src : '';
  return (
    <span data-blocked-image="" className="bc-blocked-image">
      <Image size={13} aria-hidden />
      <Link href={href}>{alt || href}</Link>
      <span className="bc-blocked-image-note">{t('chat.imageBlocked')}</span>
    </span>
  );
}

const components: Partial<Components> = { a: Link, img: BlockedImage, pre: CodeBlock };

// Built once: setting up the parser and its extensions costs far more than
// parsing a paragraph, and long answers are drawn as many small parts.
const processor = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkHtmlAsText)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypeSanitize, markdownSchema)
  .freeze();

// Formulas ($…$ inline, $$…$$ on their own lines) are typeset by KaTeX,
// loaded with its fonts when the first text with a "$" is drawn. The text
// is sanitised first; KaTeX's own output comes after, as it is.
type Processor = typeof processor;
let mathProcessor: Processor | null = null;
let mathLoading: Promise<void> | null = null;
const mathListeners = new Set<() => void>();
const MATH_CLASSES = ['language-math', 'math-inline', 'math-display'];
const mathSchema: SanitizeSchema = {
  ...markdownSchema,
  attributes: {
    ...markdownSchema.attributes,
    code: [['className', /^language-./, ...MATH_CLASSES]],
  },
};

function loadMath(): void {
  mathLoading ??= Promise.all([
    import('remark-math'),
    import('rehype-katex'),
    import('katex/dist/katex.min.css'),
  ])
    .then(([{ default: remarkMath }, { default: rehypeKatex }]) => {
      mathProcessor = unified()
        .use(remarkParse)
        .use(remarkGfm)
        .use(remarkMath)
        .use(remarkHtmlAsText)
        .use(remarkRehype, { allowDangerousHtml: true })
        .use(rehypeSanitize, mathSchema)
        .use(rehypeKatex, { strict: 'ignore' })
        .freeze() as unknown as Processor;
      for (const listener of mathListeners) listener();
    })
    .catch(() => {
      mathLoading = null;
    });
}

const mightHoldMath = (text: string) => text.includes('$');

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * A "$" before a digit is money ("$5 or $6"), not the start of a formula:
 * it is escaped, outside code, so it reads as written.
 */
export function escapeCurrency(text: string): string {
  let fence: string | null = null;
  return text
    .split('\n')
    .map((line) => {
      const marker = FENCE_LINE.exec(line)?.[1];
      if (marker) {
        if (fence === null) fence = marker;
        else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
        return line;
      }
      if (fence !== null || !line.includes('$')) return line;
      // Code spans stay as they are.
      return line
        .split(/(`+[^`]*`+)/)
        .map((part, i) => (i % 2 ? part : part.replace(/(^|[^\\$])\$(?=\d)/g, '$1\\$$')))
        .join('');
    })
    .join('\n');
}

/** Whether the formula typesetter is in (texts with a "$" are drawn again once it is). */
function useMathReady(math: boolean): boolean {
  // Texts without a "$" never change with it, so they are not drawn again.
  const ready = () => math && mathProcessor !== null;
  return useSyncExternalStore(
    (listener) => {
      mathListeners.add(listener);
      return () => mathListeners.delete(listener);
    },
    ready,
    ready,
  );
}

const toReact = (tree: Parameters<typeof toJsxRuntime>[0]) =>
  toJsxRuntime(tree, { Fragment, jsx, jsxs, components, passKeys: true });

// What recent texts rendered to, most recently used last. React elements
// may be mounted again, so a long answer that moves in the page (the streamed
// answer becoming a stored row) is not parsed a second time, block by block.
const RENDERED_LIMIT = 1000;
const rendered = new Map<string, ReactNode>();
onRelease(() => rendered.clear());

function renderMarkdown(text: string): ReactNode {
  const math = mightHoldMath(text);
  if (math && !mathProcessor) loadMath();
  const use = math && mathProcessor ? mathProcessor : processor;
  const key = use === processor ? text : `\u0000math\u0000${text}`;
  const known = rendered.get(key);
  if (known !== undefined) {
    rendered.delete(key);
    rendered.set(key, known);
    return known;
  }
  const tree = use.runSync(use.parse(math ? escapeCurrency(text) : text));
  const nodes = toReact(tree);
  rendered.set(key, nodes);
  if (rendered.size > RENDERED_LIMIT) rendered.delete(rendered.keys().next().value!);
  return nodes;
}

/**
 * Renders `text` ahead of drawing it, so a `Markdown` of the same text later
 * only mounts what is ready.
 */
export function prepareMarkdown(text: string): void {
  void renderMarkdown(text);
}

// Text that takes the parser through what answers usually hold, a block at a time.
const WARM_UP_BLOCKS = [
  '# Heading',
  'A paragraph with **strong**, *emphasis*, `code`, ~~struck~~ and a [link](https://example.com/).',
  '- item one\n- item two\n  1. nested\n- [x] done',
  '> a quote',
  '```ts\nconst answer = 42;\n```',
  '| a | b |\n| - | - |\n| 1 | 2 |',
  'A footnote[^1] and <b>markup</b> https://example.org\n\n[^1]: The note.',
];
let warmed = false;

/**
 * Runs the parser over a sample, so the first answer a user watches stream
 * does not also pay for the page compiling the parser (the first blocks take
 * several times as long as later ones). Once per page, a block per task, so
 * the page stays free to draw (a stream may already be under way).
 */
export function warmMarkdown() {
  if (warmed) return;
  warmed = true;
  // Often enough for the page to compile the parser's busiest paths.
  const blocks = Array.from({ length: 8 }, () => WARM_UP_BLOCKS).flat();
  const next = () => {
    const block = blocks.shift();
    if (block === undefined) return;
    toReact(processor.runSync(processor.parse(block)));
    setTimeout(next, 0);
  };
  next();
}

/**
 * Loads the formula typesetter and the code highlighter, so an answer's
 * first formula or code block does not stall the page while it streams:
 * called when a question goes (the load overlaps the wait for the first
 * words). Not at start: a window where nobody asks anything does not hold
 * them.
 */
export function prepareRichAnswers() {
  if (!mathProcessor) loadMath();
  preloadHighlighter();
}

function MarkdownView({
  text,
  className = '',
  onOpenLink,
}: {
  text: string;
  className?: string;
  /** Where web and mail links go; without it they are not opened. */
  onOpenLink?: OpenLink;
}) {
  // A text with a "$" is drawn again once formulas can be typeset.
  useMathReady(mightHoldMath(text));
  return (
    <LinkOpener.Provider value={onOpenLink ?? null}>
      <div data-slot="markdown" className={`bc-markdown ${className}`}>
        {renderMarkdown(text)}
      </div>
    </LinkOpener.Provider>
  );
}

/** Renders `text` as sanitised Markdown. Re-renders only when the text changes. */
export const Markdown = memo(MarkdownView);
