// Marks the words of a search hit where they occur inside an element,
// through the CSS Custom Highlight API: the page's nodes are not touched,
// so rendered Markdown, code and links stay as they are. Where the API is
// missing nothing is marked (the message itself is still brought into view).

export const SEARCH_HIGHLIGHT = 'search-hit';

// Letters of scripts that separate words with spaces (a run of Han or kana
// is not one word), digits and marks.
const WORD = /[\p{Script=Latin}\p{Script=Greek}\p{Script=Cyrillic}\p{N}\p{M}]/u;

/**
 * Where the terms occur in `text`, as [start, end) offsets of the text,
 * any case and any accents ("zurich" finds "Zürich"), each to the end of
 * the word it is in.
 */
export function termRanges(text: string, terms: readonly string[]): [number, number][] {
  const folded: string[] = [];
  const starts: number[] = [];
  const ends: number[] = [];
  for (let i = 0; i < text.length;) {
    const cp = text.codePointAt(i)!;
    const ch = String.fromCodePoint(cp);
    const f = ch.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
    // A mark on its own (a decomposed accent) belongs to the character before it.
    if (!f && ends.length) ends[ends.length - 1] = i + ch.length;
    for (const c of f) {
      folded.push(c);
      starts.push(i);
      ends.push(i + ch.length);
    }
    i += ch.length;
  }
  const hay = folded.join('');
  // Offsets of `hay` are in code units of the folded characters joined: map them back.
  const unitToIndex: number[] = [];
  folded.forEach((c, k) => {
    for (let u = 0; u < c.length; u++) unitToIndex.push(k);
  });
  const out: [number, number][] = [];
  for (const term of terms) {
    const want = term.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
    if (!want) continue;
    for (let at = hay.indexOf(want); at >= 0; at = hay.indexOf(want, at + want.length)) {
      const first = unitToIndex[at]!;
      const last = unitToIndex[at + want.length - 1]!;
      // A word being typed ("auror") marks the whole word it starts ("aurora").
      let end = ends[last]!;
      while (end < text.length && WORD.test(text[end]!)) end++;
      out.push([starts[first]!, end]);
    }
  }
  return out.sort((a, b) => a[0] - b[0]);
}

interface HighlightRegistry {
  set(name: string, highlight: unknown): void;
  get(name: string): unknown;
  delete(name: string): void;
}

/** Marks the terms inside `root`; the returned function takes the marks away. */
export function markTerms(root: Element, terms: readonly string[]): () => void {
  const registry = (globalThis.CSS as unknown as { highlights?: HighlightRegistry } | undefined)
    ?.highlights;
  const HighlightClass = (globalThis as unknown as { Highlight?: new (...r: Range[]) => unknown })
    .Highlight;
  if (!registry || !HighlightClass || !terms.length) return () => undefined;
  const ranges: Range[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const [start, end] of termRanges(node.nodeValue ?? '', terms)) {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, end);
      ranges.push(range);
    }
  }
  const highlight = new HighlightClass(...ranges);
  registry.set(SEARCH_HIGHLIGHT, highlight);
  return () => {
    if (registry.get(SEARCH_HIGHLIGHT) === highlight) registry.delete(SEARCH_HIGHLIGHT);
  };
}
