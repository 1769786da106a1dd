// Whether the senders of a conversation's encrypted messages can be
// believed: each content's signature checked against its sender's device
// (the reader keeps each verdict until trust in someone changes).

import { useEffect, useState } from 'react';

import { e2ee, identity, signerOf } from '../crypto';

/** A stored message as far as its sender check needs it. */
export interface SignedRow {
  id: string;
  sender_id: string | null;
  content: unknown;
  created_at: string;
}

function signedMessageId(content: unknown): string | null {
  const sig = content && typeof content === 'object' ? (content as { sig?: unknown }).sig : null;
  const mid = sig && typeof sig === 'object' ? (sig as { message_id?: unknown }).message_id : null;
  return typeof mid === 'string' ? mid : null;
}

/**
 * The ids of the rows whose sender (or the signer a content names: an AI
 * answer's writer, a fork's copier) cannot be believed: an encrypted content
 * whose signature fails, or that carries none though its sender signs.
 * Checked once per stored content.
 */
export function useSenderChecks(
  rows: readonly SignedRow[] | undefined,
  place: string | undefined,
): ReadonlySet<string> {
  const [unverified, setUnverified] = useState<ReadonlySet<string>>(new Set());
  // Asked again when the trust in someone changes (a key accepted, keys read
  // again); the reader keeps each content's verdict until then.
  const [trustChanges, setTrustChanges] = useState(0);
  useEffect(() => identity.subscribe(() => setTrustChanges((n) => n + 1)), []);
  useEffect(() => {
    if (!place || !rows?.length) return;
    let live = true;
    // A signed message stored twice (replayed by the server) is believed once: the first.
    const seen = new Set<string>();
    const replayed = new Set<string>();
    for (const r of rows) {
      const mid = signedMessageId(r.content);
      if (mid && seen.has(mid)) replayed.add(r.id);
      if (mid) seen.add(mid);
    }
    void Promise.all(
      rows.map(async (r) => {
        if (replayed.has(r.id)) return r.id;
        const signer = signerOf(r.content, r.sender_id);
        if (!signer || !r.content || typeof r.content !== 'object') return null;
        const verdict = await e2ee.checkSender(r.content, {
          place,
          senderId: signer,
          createdAt: r.created_at,
        });
        return verdict === 'unverified' ? r.id : null;
      }),
    ).then((ids) => {
      if (live) setUnverified(new Set(ids.filter((id) => id !== null)));
    });
    return () => {
      live = false;
    };
  }, [rows, place, trustChanges]);
  return unverified;
}
