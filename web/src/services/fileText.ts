// What of a file the model can be given: the text of text files (code, CSV,
// JSON and Markdown too) and of PDFs (read with pdf.js, loaded on first
// use), or an image's bytes.

export type FileKind = 'text' | 'pdf' | 'image' | 'other';

const TEXT_TYPES = new Set(['application/json', 'application/xml', 'application/javascript']);
const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);
/** Files of these extensions are read as text whatever type the system gives them. */
// prettier-ignore
export const CODE_EXTENSIONS = [
  'txt', 'md', 'markdown', 'csv', 'tsv', 'json', 'jsonl', 'yaml', 'yml', 'toml', 'ini', 'xml',
  'html', 'css', 'scss', 'js', 'jsx', 'mjs', 'cjs', 'ts', 'tsx', 'py', 'rb', 'go', 'rs', 'java',
  'kt', 'swift', 'c', 'h', 'cc', 'cpp', 'hpp', 'cs', 'php', 'sh', 'bash', 'sql', 'r', 'lua',
  'pl', 'scala', 'dart', 'vue', 'svelte', 'log',
] as const;
const CODE = new Set<string>(CODE_EXTENSIONS);

export function fileKind(name: string, type: string): FileKind {
  if (IMAGE_TYPES.has(type)) return 'image';
  if (type === 'application/pdf') return 'pdf';
  const extension = /\.([A-Za-z0-9]+)$/.exec(name)?.[1]?.toLowerCase();
  if (type.startsWith('text/') || TEXT_TYPES.has(type) || (extension && CODE.has(extension)))
    return 'text';
  return 'other';
}

/** A file ready to go with a question: its text, or an image's bytes in base64. */
export type PreparedFile =
  | { name: string; type: string; kind: 'text'; text: string }
  | { name: string; type: string; kind: 'image'; data: string };

export const unreadableFile = (name: string) =>
  `${name} cannot be read by the model: attach a PDF, an image or a text file instead.`;

async function base64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** The text of a PDF, page by page. */
export async function pdfText(blob: Blob): Promise<string> {
  const [pdfjs, worker] = await Promise.all([
    import('pdfjs-dist/legacy/build/pdf.mjs'),
    import('pdfjs-dist/legacy/build/pdf.worker.min.mjs?url'),
  ]);
  pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
  const doc = await pdfjs.getDocument({
    data: new Uint8Array(await blob.arrayBuffer()),
    isEvalSupported: false,
  }).promise;
  try {
    const pages: string[] = [];
    for (let n = 1; n <= doc.numPages; n++) {
      // Read off the stream by hand: WebKit's streams cannot be iterated
      // with "for await", which getTextContent() relies on.
      const reader = (await doc.getPage(n)).streamTextContent().getReader();
      let text = '';
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const item of (value as { items: unknown[] }).items) {
          if (item && typeof item === 'object' && 'str' in item) {
            const t = item as { str: string; hasEOL?: boolean };
            text += t.str + (t.hasEOL ? '\n' : '');
          }
        }
      }
      pages.push(text.trim());
    }
    return pages.join('\n\n');
  } finally {
    void doc.destroy();
  }
}

/** The file as the model gets it; throws with the reason when it cannot be read. */
export async function prepareFile(blob: Blob, name: string, type: string): Promise<PreparedFile> {
  switch (fileKind(name, type)) {
    case 'text':
      return { name, type: type || 'text/plain', kind: 'text', text: await blob.text() };
    case 'pdf':
      return { name, type, kind: 'text', text: await pdfText(blob) };
    case 'image':
      return { name, type, kind: 'image', data: await base64(blob) };
    default:
      throw new Error(unreadableFile(name));
  }
}
