// How a thread lays its messages out: a line where each local day begins,
// and consecutive messages of one sender within a few minutes grouped
// under one name. Pure, so the rules are tested from a table.

import { localDay } from '../lib/format';

/** Messages of one sender this close together are one group. */
export const GROUP_WITHIN_MS = 5 * 60 * 1000;

export interface MessagePlace {
  /** The local day this message begins ("2026-12-17"); null within a day. */
  day: string | null;
  /** The message continues its sender's group (no name, a closer gap). */
  continues: boolean;
}

export function threadLayout(
  messages: readonly { senderId: string | null; createdAt: string }[],
): MessagePlace[] {
  let previous: { senderId: string | null; at: number; day: string | null } | null = null;
  return messages.map((m) => {
    const at = Date.parse(m.createdAt);
    const day = localDay(m.createdAt);
    const newDay = !!day && day !== previous?.day;
    const continues =
      !!previous &&
      !newDay &&
      previous.senderId === m.senderId &&
      Number.isFinite(at) &&
      at - previous.at <= GROUP_WITHIN_MS &&
      at >= previous.at;
    previous = { senderId: m.senderId, at, day: day ?? previous?.day ?? null };
    return { day: newDay ? day : null, continues };
  });
}
