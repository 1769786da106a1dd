// Splits Markdown into top-level blocks at blank lines outside fenced code,
// so an answer that grows at its end re-renders only its last block.

export function markdownBlocks(text: string): string[] {
  return markdownBlockSpans(text).map(([start, end]) => text.slice(start, end));
}

/** Where each of `markdownBlocks(text)` starts and ends in `text`. */
export function markdownBlockSpans(text: string): [start: number, end: number][] {
  const blocks: [number, number][] = [];
  let fence: string | null = null;
  let start = 0;
  let pos = 0;
  while (pos < text.length) {
    const end = text.indexOf('\n', pos);
    const lineEnd = end < 0 ? text.length : end;
    const line = text.slice(pos, lineEnd);
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    } else if (fence === null && line.trim() === '' && lineEnd > start) {
      if (text.slice(start, pos).trim()) blocks.push([start, pos]);
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  if (text.slice(start).trim()) blocks.push([start, text.length]);
  return blocks;
}
