// Linking a new device of the user to their identity key. The new device
// makes a fresh key pair, posts its public key, and shows the code of that
// key; on a device that holds the identity key the user types the code,
// and only a posted key with that code gets the identity key, sealed to
// it. The backend relays the exchange but cannot put a key of its own in
// between: its key would show another code.

import {
  importPrivateKey,
  linkCode,
  newPrivateKeyJwk,
  normaliseLinkCode,
  publicJwk,
  sealText,
  unsealText,
  isSealedBox,
} from '@brindlecot/seal';

export interface LinkRow {
  id: string;
  public_key: JsonWebKey;
  sealed_identity: string | null;
}

export interface LinkSources {
  /** Posts a link request of the user's; returns its id. */
  createLink(publicKey: string): Promise<string>;
  readLink(id: string): Promise<LinkRow | null>;
  /** The user's link requests that wait for an answer. */
  listWaitingLinks(): Promise<LinkRow[]>;
  answerLink(id: string, sealedIdentity: string): Promise<void>;
  deleteLink(id: string): Promise<void>;
}

export const NO_DEVICE_WITH_CODE =
  'No new device is waiting with this code. Check the code shown on the new device and try again.';

/** A link request of this device: its code to show, and the key that opens the answer. */
export interface PendingLink {
  id: string;
  code: string;
  privateKey: CryptoKey;
}

export async function requestLink(sources: LinkSources): Promise<PendingLink> {
  const jwk = await newPrivateKeyJwk();
  const pub = publicJwk(jwk);
  const id = await sources.createLink(JSON.stringify(pub));
  return { id, code: await linkCode(pub), privateKey: await importPrivateKey(jwk) };
}

/** The identity key, once a device of the user answered; null while none has. */
export async function collectLink(
  sources: LinkSources,
  pending: PendingLink,
): Promise<JsonWebKey | null> {
  const row = await sources.readLink(pending.id);
  if (!row?.sealed_identity) return null;
  let box: unknown;
  try {
    box = JSON.parse(row.sealed_identity);
  } catch {
    box = null;
  }
  if (!isSealedBox(box)) throw new Error('The linked device sent an answer this app cannot read.');
  const jwk = JSON.parse(await unsealText(box, pending.privateKey)) as JsonWebKey;
  await sources.deleteLink(pending.id).catch(() => undefined);
  return jwk;
}

/**
 * On a device that holds the identity key: seals it to the waiting request
 * whose key has the typed code. Throws `NO_DEVICE_WITH_CODE` when none has.
 */
export async function approveLink(
  sources: LinkSources,
  typedCode: string,
  identityJwk: JsonWebKey,
): Promise<void> {
  const code = normaliseLinkCode(typedCode);
  for (const row of await sources.listWaitingLinks()) {
    if (row.sealed_identity) continue;
    let rowCode: string;
    try {
      rowCode = await linkCode(row.public_key);
    } catch {
      continue;
    }
    if (rowCode !== code) continue;
    const sealed = await sealText(JSON.stringify(identityJwk), row.public_key);
    await sources.answerLink(row.id, JSON.stringify(sealed));
    return;
  }
  throw new Error(NO_DEVICE_WITH_CODE);
}
