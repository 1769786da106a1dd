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

// Lenient columns for reads that show whatever the backend has (the admin
// console, the device lists): a missing or null value reads as empty, a
// number where text was expected as its digits.
const textLike = v.union([v.string(), v.number()]);

/** Text; null or missing reads as ''. */
export const text = v.pipe(v.nullish(textLike, ''), v.transform(String));

/** Text or null. */
export const maybeText = v.pipe(
  v.nullish(textLike, null),
  v.transform((x) => (x === null ? null : String(x))),
);

/** A flag that is set only when the backend says `true`. */
export const flag = v.pipe(
  v.nullish(v.boolean(), false),
  v.transform((x) => x === true),
);

/** A count or measure (PostgREST sends `numeric` as text); what is not a number reads as 0. */
export const amount = v.pipe(
  v.nullish(textLike, 0),
  v.transform((x) => Number(x) || 0),
);

/** The row an insert or update returned; its absence is an error. */
export function parseReturned<S extends v.GenericSchema>(
  schema: S,
  data: unknown,
  what: string,
): v.InferOutput<S> {
  const row = parseRow(schema, data, what);
  if (row === null) throw new RowShapeError(`The backend did not return ${what}.`);
  return row;
}

/** The id and name an insert of a named row returns. */
export const NamedRowSchema = v.object({ id: v.string(), name: v.string() });
