// Rows from the backend are checked at this boundary, not cast: a row of
// another shape (an older or newer backend, a column renamed) fails here
// with a sentence naming what did not fit, instead of turning into
// undefined somewhere in a view.

import * as v from 'valibot';

/** The shape of the backend's rows did not match what the client reads. */
export class RowShapeError extends Error {
  override readonly name = 'RowShapeError';
}

function failure(what: string, issues: readonly v.BaseIssue<unknown>[]): RowShapeError {
  const first = issues[0];
  const path = first?.path?.map((p) => String(p.key)).join('.') ?? '';
  const detail = first ? `${path ? `${path}: ` : ''}${first.message}` : 'unknown shape';
  return new RowShapeError(`The backend sent ${what} this client cannot read (${detail}).`);
}

/** The rows of a read (none when the backend sent null). */
export function parseRows<S extends v.GenericSchema>(
  schema: S,
  data: unknown,
  what: string,
): v.InferOutput<S>[] {
  const result = v.safeParse(v.array(schema), data ?? []);
  if (!result.success) throw failure(what, result.issues);
  return result.output;
}

/** The one row of a read, or null when there is none. */
export function parseRow<S extends v.GenericSchema>(
  schema: S,
  data: unknown,
  what: string,
): v.InferOutput<S> | null {
  if (data === null || data === undefined) return null;
  const result = v.safeParse(schema, data);
  if (!result.success) throw failure(what, result.issues);
  return result.output;
}

/** A text column that may be null. */
export const nullableText = v.nullable(v.string());
