// Where each shown turn stands among its versions. The chat's stored rows
// are its chosen branch; the turns of the other branches are kept aside,
// each branch under the turn that heads it. A turn's versions are the shown
// one and the heads aside that are versions of the same first turn, in the
// order they were written.

export interface VersionedTurn {
  id: string;
  created_at: string;
  /** The turn's first version (null or absent: it is the first). */
  version_of?: string | null;
}

export interface AsideTurn extends VersionedTurn {
  branch_head: string;
}

export interface TurnVersions {
  /** 1-based place of the shown version. */
  index: number;
  count: number;
  previous: string | null;
  next: string | null;
}

const firstVersion = (t: VersionedTurn) => t.version_of ?? t.id;
const written = (a: VersionedTurn, b: VersionedTurn) =>
  a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : 1;

/** The shown turns that have other versions, by id. */
export function turnVersions(
  shown: readonly VersionedTurn[],
  aside: readonly AsideTurn[],
): Map<string, TurnVersions> {
  const heads = new Map<string, AsideTurn[]>();
  for (const t of aside) {
    if (t.branch_head !== t.id) continue;
    const slot = firstVersion(t);
    heads.set(slot, [...(heads.get(slot) ?? []), t]);
  }
  const out = new Map<string, TurnVersions>();
  for (const t of shown) {
    const others = heads.get(firstVersion(t));
    if (!others?.length) continue;
    const all = [t, ...others].sort(written);
    const at = all.indexOf(t);
    out.set(t.id, {
      index: at + 1,
      count: all.length,
      previous: all[at - 1]?.id ?? null,
      next: all[at + 1]?.id ?? null,
    });
  }
  return out;
}
