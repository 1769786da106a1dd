// Translates PostgREST requests (as @supabase/supabase-js sends them) into
// SQL over the catalog. Every table, column, function and argument name in a
// request is matched against the catalog before it is quoted into SQL; every
// value travels as a bound parameter.

import type { Catalog, ForeignKey, Relation } from './catalog';

export class RestError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details: string | null = null,
    readonly hint: string | null = null,
  ) {
    super(message);
  }
  body() {
    return { code: this.code, details: this.details, hint: this.hint, message: this.message };
  }
}

export class Sql {
  readonly params: unknown[] = [];
  private aliases = 0;
  bind(value: unknown, cast?: string): string {
    this.params.push(value);
    return cast ? `$${this.params.length}::${cast}` : `$${this.params.length}`;
  }
  alias(): string {
    return `t${++this.aliases}`;
  }
}

export const quote = (name: string) => `"${name.replace(/"/g, '""')}"`;

// ---- names ------------------------------------------------------------------

export function relation(catalog: Catalog, name: string): Relation {
  const rel = catalog.relations.get(name);
  if (!rel) {
    throw new RestError(
      404,
      'PGRST205',
      `Could not find the table 'public.${name}' in the schema cache`,
    );
  }
  return rel;
}

function column(rel: Relation, name: string): string {
  if (!rel.columns.has(name)) {
    throw new RestError(400, '42703', `column ${rel.name}.${name} does not exist`);
  }
  return name;
}

interface ColumnRef {
  column: string;
  path: { arrow: '->' | '->>'; key: string }[];
}

// "content->>plaintext", "meta->a->>b", "title"
function parseColumnRef(text: string): ColumnRef {
  const parts = text.split(/(->>|->)/);
  const ref: ColumnRef = { column: parts[0]!.trim(), path: [] };
  for (let i = 1; i + 1 < parts.length; i += 2) {
    ref.path.push({ arrow: parts[i] as '->' | '->>', key: parts[i + 1]! });
  }
  return ref;
}

function columnSql(rel: Relation, ref: ColumnRef, alias: string, sql: Sql): string {
  let expr = `${alias}.${quote(column(rel, ref.column))}`;
  for (const step of ref.path) {
    const key = /^\d+$/.test(step.key)
      ? sql.bind(Number(step.key), 'int')
      : sql.bind(step.key, 'text');
    expr = `(${expr} ${step.arrow} ${key})`;
  }
  return expr;
}

const outputName = (ref: ColumnRef) =>
  ref.path.length ? ref.path[ref.path.length - 1]!.key : ref.column;

// ---- select -----------------------------------------------------------------

type SelectItem =
  | { kind: 'star' }
  | { kind: 'column'; ref: ColumnRef; alias?: string }
  | { kind: 'embed'; name: string; alias?: string; inner: boolean; children: SelectItem[] };

function splitTop(text: string, sep = ','): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let cur = '';
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    if (!quoted && ch === '(') depth++;
    if (!quoted && ch === ')') depth--;
    if (!quoted && depth === 0 && ch === sep) {
      out.push(cur);
      cur = '';
    } else {
      cur += ch;
    }
  }
  if (depth !== 0 || quoted) throw new RestError(400, 'PGRST100', `failed to parse "${text}"`);
  out.push(cur);
  return out.map((s) => s.trim()).filter((s) => s !== '');
}

export function parseSelect(text: string | null): SelectItem[] {
  if (!text || text.trim() === '') return [{ kind: 'star' }];
  return splitTop(text).map((item): SelectItem => {
    if (item === '*') return { kind: 'star' };
    const open = item.indexOf('(');
    let alias: string | undefined;
    let head = open >= 0 ? item.slice(0, open) : item;
    const colon = head.indexOf(':');
    if (colon >= 0 && head[colon + 1] !== ':') {
      alias = head.slice(0, colon).trim();
      head = head.slice(colon + 1).trim();
    }
    if (open >= 0) {
      if (!item.endsWith(')'))
        throw new RestError(400, 'PGRST100', `failed to parse select item "${item}"`);
      const [name, hint] = head.split('!');
      return {
        kind: 'embed',
        name: name!.trim(),
        alias,
        inner: hint?.trim() === 'inner',
        children: parseSelect(item.slice(open + 1, -1)),
      };
    }
    return { kind: 'column', ref: parseColumnRef(head.split('::')[0]!), alias };
  });
}

interface Join {
  fk: ForeignKey;
  many: boolean; // one-to-many: an array of rows
}

function relationship(catalog: Catalog, from: string, to: string): Join {
  const toOne = catalog.foreignKeys.filter((f) => f.from === from && f.to === to);
  if (toOne.length) return { fk: toOne[0]!, many: false };
  const toMany = catalog.foreignKeys.filter((f) => f.from === to && f.to === from);
  if (toMany.length) return { fk: toMany[0]!, many: true };
  throw new RestError(
    400,
    'PGRST200',
    `Could not find a relationship between '${from}' and '${to}' in the schema cache`,
  );
}

function joinCondition(join: Join, parentAlias: string, childAlias: string): string {
  const { fk, many } = join;
  return fk.fromColumns
    .map((c, i) =>
      many
        ? `${childAlias}.${quote(c)} = ${parentAlias}.${quote(fk.toColumns[i]!)}`
        : `${childAlias}.${quote(fk.toColumns[i]!)} = ${parentAlias}.${quote(c)}`,
    )
    .join(' and ');
}

export interface Projection {
  columns: string;
  innerJoins: string[]; // conditions that keep only rows with an embedded match
}

/**
 * The select list of `items`. `query`, when given, holds filters on embedded
 * resources ("embed.column=op.value", one level deep): they filter the
 * embedded rows, and with "!inner" the rows that embed them.
 */
export function projection(
  catalog: Catalog,
  rel: Relation,
  items: SelectItem[],
  alias: string,
  sql: Sql,
  query?: URLSearchParams,
): Projection {
  const cols: string[] = [];
  const innerJoins: string[] = [];
  for (const item of items) {
    if (item.kind === 'star') {
      cols.push(`${alias}.*`);
    } else if (item.kind === 'column') {
      cols.push(
        `${columnSql(rel, item.ref, alias, sql)} as ${quote(item.alias ?? outputName(item.ref))}`,
      );
    } else {
      const target = relation(catalog, item.name);
      const join = relationship(catalog, rel.name, target.name);
      const child = sql.alias();
      const inner = projection(catalog, target, item.children, child, sql);
      const prefix = `${item.alias ?? item.name}.`;
      const own = [...(query ?? [])]
        .filter(([key]) => key.startsWith(prefix) && !key.slice(prefix.length).includes('.'))
        .map(([key, value]) => condition(target, child, key.slice(prefix.length), value, sql));
      const where = [joinCondition(join, alias, child), ...own, ...inner.innerJoins].join(' and ');
      const rows = `select ${inner.columns} from public.${quote(target.name)} ${child} where ${where}`;
      cols.push(
        join.many
          ? `(select coalesce(jsonb_agg(x), '[]'::jsonb) from (${rows}) x) as ${quote(item.alias ?? item.name)}`
          : `(select to_jsonb(x) from (${rows}) x limit 1) as ${quote(item.alias ?? item.name)}`,
      );
      if (item.inner) innerJoins.push(`exists (${rows})`);
    }
  }
  return { columns: cols.join(', ') || `${alias}.*`, innerJoins };
}

/** Refuses a filter on an embedded resource the select does not embed (or deeper than one level). */
export function checkEmbeddedFilters(items: SelectItem[], query: URLSearchParams): void {
  const embeds = items.flatMap((i) => (i.kind === 'embed' ? [`${i.alias ?? i.name}.`] : []));
  for (const [key] of query) {
    if (!key.includes('.') || key.startsWith('not.')) continue;
    const prefix = embeds.find((p) => key.startsWith(p));
    if (!prefix || key.slice(prefix.length).includes('.'))
      throw new RestError(400, 'PGRST108', `"${key}" filters a resource the select does not embed`);
  }
}

// ---- filters ------------------------------------------------------------------

const RESERVED = new Set([
  'select',
  'order',
  'limit',
  'offset',
  'columns',
  'on_conflict',
  'or',
  'and',
  'not.or',
  'not.and',
]);

function listValues(text: string): string[] {
  if (!text.startsWith('(') || !text.endsWith(')'))
    throw new RestError(400, 'PGRST100', `failed to parse list "${text}"`);
  return splitTop(text.slice(1, -1)).map((v) =>
    v.startsWith('"') && v.endsWith('"') ? v.slice(1, -1) : v,
  );
}

function condition(rel: Relation, alias: string, key: string, raw: string, sql: Sql): string {
  let negate = false;
  let rest = raw;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot < 0) throw new RestError(400, 'PGRST100', `failed to parse filter (${key}=${raw})`);
  const op = rest.slice(0, dot);
  const value = rest.slice(dot + 1);
  const ref = parseColumnRef(key);
  const expr = columnSql(rel, ref, alias, sql);
  // A plain column compares as its own type; a JSON path as text.
  const type = ref.path.length ? 'text' : rel.columns.get(ref.column)!;
  const bind = (v: unknown) => sql.bind(v, type);
  let cond: string;
  switch (op) {
    case 'eq':
      cond = `${expr} = ${bind(value)}`;
      break;
    case 'neq':
      cond = `${expr} <> ${bind(value)}`;
      break;
    case 'gt':
      cond = `${expr} > ${bind(value)}`;
      break;
    case 'gte':
      cond = `${expr} >= ${bind(value)}`;
      break;
    case 'lt':
      cond = `${expr} < ${bind(value)}`;
      break;
    case 'lte':
      cond = `${expr} <= ${bind(value)}`;
      break;
    case 'like':
      cond = `${expr}::text like ${sql.bind(value.replace(/\*/g, '%'), 'text')}`;
      break;
    case 'ilike':
      cond = `${expr}::text ilike ${sql.bind(value.replace(/\*/g, '%'), 'text')}`;
      break;
    case 'in':
      cond = `${expr} = any(${sql.bind(listValues(value), `${type}[]`)})`;
      break;
    case 'cs':
      cond = `${expr} @> ${bind(value.startsWith('(') ? `{${listValues(value).join(',')}}` : value)}`;
      break;
    case 'cd':
      cond = `${expr} <@ ${bind(value.startsWith('(') ? `{${listValues(value).join(',')}}` : value)}`;
      break;
    case 'is': {
      const v = value.toLowerCase();
      if (!['null', 'true', 'false', 'unknown'].includes(v)) {
        throw new RestError(400, 'PGRST100', `failed to parse filter (is.${value})`);
      }
      cond = `${expr} is ${v}`;
      break;
    }
    default:
      throw new RestError(400, 'PGRST100', `unknown operator "${op}" in filter (${key}=${raw})`);
  }
  return negate ? `not (${cond})` : cond;
}

// "(a.eq.1,and(b.gt.2,c.is.null))" -> SQL joined with `joiner`
function logicTree(
  rel: Relation,
  alias: string,
  text: string,
  joiner: 'and' | 'or',
  sql: Sql,
): string {
  if (!text.startsWith('(') || !text.endsWith(')'))
    throw new RestError(400, 'PGRST100', `failed to parse logic tree (${text})`);
  const parts = splitTop(text.slice(1, -1)).map((part) => {
    for (const [prefix, j, neg] of [
      ['and(', 'and', false],
      ['or(', 'or', false],
      ['not.and(', 'and', true],
      ['not.or(', 'or', true],
    ] as const) {
      if (part.startsWith(prefix)) {
        const inner = logicTree(rel, alias, part.slice(prefix.length - 1), j, sql);
        return neg ? `not ${inner}` : inner;
      }
    }
    const dot = part.indexOf('.');
    if (dot < 0) throw new RestError(400, 'PGRST100', `failed to parse logic tree (${text})`);
    return condition(rel, alias, part.slice(0, dot), part.slice(dot + 1), sql);
  });
  return `(${parts.join(` ${joiner} `)})`;
}

export function filters(rel: Relation, alias: string, query: URLSearchParams, sql: Sql): string[] {
  const out: string[] = [];
  for (const [key, value] of query) {
    if (key === 'or' || key === 'and') out.push(logicTree(rel, alias, value, key, sql));
    else if (key === 'not.or' || key === 'not.and')
      out.push(`not ${logicTree(rel, alias, value, key === 'not.or' ? 'or' : 'and', sql)}`);
    else if (!RESERVED.has(key)) {
      // Filters on embedded resources belong to the projection.
      if (key.includes('.')) continue;
      out.push(condition(rel, alias, key, value, sql));
    }
  }
  return out;
}

export function ordering(rel: Relation, alias: string, text: string | null, sql: Sql): string {
  if (!text) return '';
  const terms = splitTop(text).map((term) => {
    const bits = term.split('.');
    let direction = '';
    let nulls = '';
    while (bits.length > 1) {
      const last = bits[bits.length - 1]!;
      if (last === 'asc' || last === 'desc') direction = ` ${last}`;
      else if (last === 'nullsfirst') nulls = ' nulls first';
      else if (last === 'nullslast') nulls = ' nulls last';
      else break;
      bits.pop();
    }
    return `${columnSql(rel, parseColumnRef(bits.join('.')), alias, sql)}${direction}${nulls}`;
  });
  return ` order by ${terms.join(', ')}`;
}

export function integerParam(query: URLSearchParams, name: string): number | null {
  const v = query.get(name);
  if (v === null) return null;
  if (!/^\d+$/.test(v))
    throw new RestError(400, 'PGRST100', `"${name}" must be a non-negative integer`);
  return Number(v);
}

/** The columns named by a request body (or `columns`), each checked. */
export function bodyColumns(
  rel: Relation,
  rows: Record<string, unknown>[],
  columnsParam: string | null,
): string[] {
  const names = columnsParam
    ? splitTop(columnsParam).map((c) => c.replace(/"/g, ''))
    : [...new Set(rows.flatMap((r) => Object.keys(r)))];
  return names.map((n) => column(rel, n));
}
