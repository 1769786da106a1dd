// Splits Markdown into top-level blocks, so an answer that grows at its end
// re-renders only its last block. A split is made only where the Markdown's
// own structure ends a block, so the blocks rendered one by one give what
// the whole text gives: at a blank line outside fenced code, before a line
// that starts at the margin and cannot continue what came before (a list
// item after a list may belong to the same list). Text with link reference
// or footnote definitions is one block: a definition anywhere serves the
// whole text.

const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
// Fenced code, and display formulas between "$$" lines.
const FENCE = /^ {0,3}(`{3,}|~{3,}|\$\$)/;

export function markdownBlocks(text: string): string[] {
  return markdownBlockSpans(text).map(([start, end]) => text.slice(start, end));
}

/** Where each of `markdownBlocks(text)` starts and ends in `text`. */
export function markdownBlockSpans(text: string): [start: number, end: number][] {
  if (!text.trim()) return [];
  if (DEFINITION.test(text)) return [[0, text.length]];
  const blocks: [number, number][] = [];
  let fence: string | null = null;
  let start = 0;
  // Where the blank lines before the current line began (null: none).
  let blankAt: number | null = null;
  let hasList = false;
  let pos = 0;
  while (pos < text.length) {
    const end = text.indexOf('\n', pos);
    const lineEnd = end < 0 ? text.length : end;
    const line = text.slice(pos, lineEnd);
    if (fence === null && line.trim() === '') {
      blankAt ??= pos;
    } else {
      const listItem = LIST_ITEM.test(line);
      if (fence === null && blankAt !== null) {
        const atMargin = !/^[ \t]/.test(line);
        if (atMargin && !(listItem && hasList)) {
          if (text.slice(start, blankAt).trim()) blocks.push([start, blankAt]);
          start = pos;
          hasList = false;
        }
      }
      blankAt = null;
      if (listItem && fence === null) hasList = true;
      const marker = FENCE.exec(line)?.[1];
      // "$$x$$" on one line opens nothing.
      const oneLineFormula = marker === '$$' && /^\s*\$\$.+\$\$\s*$/.test(line);
      if (marker && !oneLineFormula) {
        if (fence === null) fence = marker;
        else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
      }
    }
    if (end < 0) break;
    pos = end + 1;
  }
  const last = blankAt ?? text.length;
  if (text.slice(start, last).trim()) blocks.push([start, blankAt === null ? text.length : last]);
  return blocks;
}
