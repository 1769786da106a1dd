// Files sent with a question. Text files (code, CSV, JSON and Markdown too)
// and the text of PDFs travel as blocks after the question's own text,
// within a share of the model's context (cut short with a note saying so);
// images travel as image parts of the request. The stored question keeps
// the blocks, so it records which files it carried, is shown with them as
// chips, and carries them again as an earlier turn while they fit. An image
// is recorded by a mark without its content.

import { contextLimit, CONTEXT_WARNING_FRACTION } from '../data/catalogue';
import type { PreparedFile } from '../services/fileText';

export type { PreparedFile };

export interface ImagePart {
  type: 'image';
  media_type: string;
  data: string;
}

/** The most text the files of one question may bring, in characters (a stored turn's size). */
export const ATTACHMENT_TEXT_CAP = 120_000;
/** The share of the model's context the files of a question may take. */
export const ATTACHMENT_CONTEXT_SHARE = 0.5;

/** How many characters of file text a question to this model may carry. */
export function attachmentBudget(model: string | null | undefined): number {
  const tokens = contextLimit(model) * CONTEXT_WARNING_FRACTION * ATTACHMENT_CONTEXT_SHARE;
  return Math.min(ATTACHMENT_TEXT_CAP, Math.floor(tokens * 4));
}

const attr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/\n/g, ' ');
const unattr = (s: string) => s.replace(/&quot;/g, '"').replace(/&amp;/g, '&');
const CLOSE = '</attached>';
const OPEN = /^<attached file="([^"]*)" type="([^"]*)"( truncated)?( image)?(?: \/)?>$/;

export const truncationNote = (shown: number, total: number) =>
  `[Cut short: the first ${shown.toLocaleString('en-GB')} of ${total.toLocaleString('en-GB')} characters]`;

/**
 * The question with its files: text blocks in order, each cut to what the
 * budget has left (a file that gets nothing is still named, with the note),
 * and a mark per image; the images themselves as request parts.
 */
export function withAttachments(
  question: string,
  files: readonly PreparedFile[],
  budget: number,
): { text: string; images: ImagePart[] } {
  if (!files.length) return { text: question, images: [] };
  let left = budget;
  const blocks: string[] = [];
  const images: ImagePart[] = [];
  for (const f of files) {
    const head = `<attached file="${attr(f.name)}" type="${attr(f.type)}"`;
    if (f.kind === 'image') {
      blocks.push(`${head} image />`);
      images.push({ type: 'image', media_type: f.type, data: f.data });
      continue;
    }
    const body = f.text.replaceAll(CLOSE, '<\\/attached>');
    const shown = body.slice(0, Math.max(0, left));
    left -= shown.length;
    const cut = shown.length < body.length;
    blocks.push(
      `${head}${cut ? ' truncated' : ''}>\n${shown}${shown.endsWith('\n') || !shown ? '' : '\n'}` +
        `${cut ? `${truncationNote(shown.length, body.length)}\n` : ''}${CLOSE}`,
    );
  }
  return { text: `${question}\n\n${blocks.join('\n\n')}`, images };
}

export interface AttachedFile {
  name: string;
  type: string;
  truncated: boolean;
  image: boolean;
}

/**
 * A stored question's own text and the files it carried (none when it has
 * no blocks, or they do not read back whole).
 */
export function splitQuestion(text: string): { question: string; files: AttachedFile[] } {
  const start = text.indexOf('\n\n<attached file="');
  if (start < 0) return { question: text, files: [] };
  const files: AttachedFile[] = [];
  const lines = text.slice(start + 2).split('\n');
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (line === '' && files.length) {
      i++;
      continue;
    }
    const open = OPEN.exec(line);
    if (!open) return { question: text, files: [] };
    const file = {
      name: unattr(open[1]!),
      type: unattr(open[2]!),
      truncated: !!open[3],
      image: !!open[4],
    };
    files.push(file);
    i++;
    if (file.image) continue;
    while (i < lines.length && lines[i] !== CLOSE) i++;
    if (i >= lines.length) return { question: text, files: [] };
    i++;
  }
  return { question: text.slice(0, start), files };
}
