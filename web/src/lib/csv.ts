// Comma-separated values as spreadsheets read them (RFC 4180): fields with
// a comma, a quote or a line break are quoted, quotes doubled, records end
// in CRLF. A field that a spreadsheet would take for a formula (it starts
// with "=", "+", "-", "@", a tab or a carriage return) is given a leading
// apostrophe, so text from outside never runs as one.

const NEEDS_QUOTES = /[",\r\n]/;
const FORMULA_START = /^[=+\-@\t\r]/;

export type CsvValue = string | number | null | undefined;

export function csvField(value: CsvValue): string {
  let text = value === null || value === undefined ? '' : String(value);
  if (typeof value === 'string' && FORMULA_START.test(text)) text = `'${text}`;
  return NEEDS_QUOTES.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function csvRecord(values: readonly CsvValue[]): string {
  return `${values.map(csvField).join(',')}\r\n`;
}

/** Where an export's text goes, piece by piece. */
export interface TextSink {
  write(text: string): Promise<void>;
}

/**
 * Writes the header and then every page `next` gives until it gives none,
 * as one record per row; returns how many rows were written. Pieces are
 * gathered up to about `pieceSize` characters before each write.
 */
export async function writeCsv<T>(
  sink: TextSink,
  header: readonly string[],
  toRecord: (row: T) => readonly CsvValue[],
  next: () => Promise<readonly T[] | null>,
  pieceSize = 256 * 1024,
): Promise<number> {
  let piece = csvRecord(header);
  let count = 0;
  for (let page = await next(); page; page = await next()) {
    for (const row of page) {
      piece += csvRecord(toRecord(row));
      count += 1;
      if (piece.length >= pieceSize) {
        await sink.write(piece);
        piece = '';
      }
    }
  }
  if (piece) await sink.write(piece);
  return count;
}
