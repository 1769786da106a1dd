// Splits Markdown into top-level blocks at blank lines outside fenced code,
// so an answer that grows at its end re-renders only its last block.

export function markdownBlocks(text: string): string[] {
  const blocks: string[] = [];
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
      const block = text.slice(start, pos);
      if (block.trim()) blocks.push(block);
      start = lineEnd + 1;
    }
    if (end < 0) break;
    pos = end + 1;
  }
  const rest = text.slice(start);
  if (rest.trim()) blocks.push(rest);
  return blocks;
}
