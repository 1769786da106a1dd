// What the REST layer may expose: the tables and views of the public schema
// with their columns, the foreign keys between them (for embedding), and the
// functions with their named arguments. Request text is only ever matched
// against these names; it never becomes SQL by itself.

import type { Queryable } from '../db';

export interface Relation {
  name: string;
  columns: Map<string, string>; // name -> type
  primaryKey: string[];
}

export interface ForeignKey {
  from: string; // table holding the key
  fromColumns: string[];
  to: string;
  toColumns: string[];
}

export interface FunctionArg {
  name: string;
  type: string;
  hasDefault: boolean;
}

export interface RpcFunction {
  name: string;
  args: FunctionArg[];
  returnsSet: boolean;
  returnsComposite: boolean; // a row type or a table
  returnType: string;
}

export interface Catalog {
  relations: Map<string, Relation>;
  foreignKeys: ForeignKey[];
  functions: Map<string, RpcFunction>;
}

const HIDDEN = new Set(['devstack_migrations']);

export async function loadCatalog(db: Queryable): Promise<Catalog> {
  const cols = await db.query<{ rel: string; col: string; type: string }>(`
    select c.relname as rel, a.attname as col, format_type(a.atttypid, a.atttypmod) as type
    from pg_class c join pg_namespace n on n.oid = c.relnamespace
    join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
    where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p')
    order by c.relname, a.attnum`);
  const relations = new Map<string, Relation>();
  for (const r of cols.rows) {
    if (HIDDEN.has(r.rel)) continue;
    let rel = relations.get(r.rel);
    if (!rel) relations.set(r.rel, (rel = { name: r.rel, columns: new Map(), primaryKey: [] }));
    rel.columns.set(r.col, r.type);
  }
  const pks = await db.query<{ rel: string; cols: string[] }>(`
    select c.relname as rel, array_agg(a.attname order by k.ord) as cols
    from pg_constraint con join pg_class c on c.oid = con.conrelid
    join pg_namespace n on n.oid = c.relnamespace
    cross join lateral unnest(con.conkey) with ordinality k(attnum, ord)
    join pg_attribute a on a.attrelid = c.oid and a.attnum = k.attnum
    where n.nspname = 'public' and con.contype = 'p' group by c.relname`);
  for (const pk of pks.rows) {
    const rel = relations.get(pk.rel);
    if (rel) rel.primaryKey = pk.cols;
  }
  const fks = await db.query<{ src: string; src_cols: string[]; dst: string; dst_cols: string[] }>(`
    select s.relname as src, d.relname as dst,
      (select array_agg(a.attname order by k.ord) from unnest(con.conkey) with ordinality k(n, ord)
         join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n) as src_cols,
      (select array_agg(a.attname order by k.ord) from unnest(con.confkey) with ordinality k(n, ord)
         join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n) as dst_cols
    from pg_constraint con
    join pg_class s on s.oid = con.conrelid join pg_namespace sn on sn.oid = s.relnamespace
    join pg_class d on d.oid = con.confrelid join pg_namespace dn on dn.oid = d.relnamespace
    where con.contype = 'f' and sn.nspname = 'public' and dn.nspname = 'public'`);
  const foreignKeys = fks.rows.map((f) => ({
    from: f.src,
    fromColumns: f.src_cols,
    to: f.dst,
    toColumns: f.dst_cols,
  }));

  const fns = await db.query<{
    name: string;
    arg_names: string[] | null;
    arg_types: string[] | null;
    defaults: number;
    retset: boolean;
    rettype: string;
    composite: boolean;
  }>(`
    select p.proname as name, p.proargnames as arg_names,
      (select array_agg(format_type(t, null) order by i) from unnest(p.proargtypes) with ordinality u(t, i)) as arg_types,
      p.pronargdefaults as defaults, p.proretset as retset, format_type(p.prorettype, null) as rettype,
      (t.typtype = 'c' or p.proargmodes is not null and 't' = any (p.proargmodes)) as composite
    from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
    where n.nspname = 'public' and p.prokind = 'f'`);
  const functions = new Map<string, RpcFunction>();
  for (const f of fns.rows) {
    const types = f.arg_types ?? [];
    const names = (f.arg_names ?? []).slice(0, types.length);
    functions.set(f.name, {
      name: f.name,
      args: types.map((type, i) => ({
        name: names[i] ?? '',
        type,
        hasDefault: i >= types.length - f.defaults,
      })),
      returnsSet: f.retset,
      returnsComposite: f.composite,
      returnType: f.rettype,
    });
  }
  return { relations, foreignKeys, functions };
}
