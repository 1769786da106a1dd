// Message signatures checked together: the checks asked for while a page of
// messages is read go to the native core as one call, which verifies them far
// quicker than this engine's WebCrypto (about 1 ms each here). A batch the
// native side cannot answer (no desktop, an older core) is checked with
// WebCrypto instead, so the verdict never rests on the native call answering.

import {
  bytesToBase64,
  messageStatementBytes,
  verifyMessage,
  type MessageStatement,
} from '@brindlecot/seal';
import { signatures, type SignatureCheck } from '../bridge/desktop';

/** A device's signing key, as imported for WebCrypto and as its public JWK. */
export interface VerifyingKey {
  key: CryptoKey;
  jwk: JsonWebKey;
}

type BatchCheck = (items: SignatureCheck[]) => Promise<boolean[]>;

interface Waiting {
  signer: VerifyingKey;
  statement: MessageStatement;
  signature: string;
  check: SignatureCheck;
  resolve: (valid: boolean) => void;
}

/** The most checks sent in one call. */
const BATCH = 500;

export function createSignatureChecker(native: BatchCheck = signatures.verify) {
  let waiting: Waiting[] = [];
  let scheduled = false;

  const inPage = (w: Waiting) =>
    verifyMessage(w.signer.key, w.statement, w.signature).then(w.resolve, () => w.resolve(false));

  async function send(batch: Waiting[]) {
    // A call that throws at once (no desktop) is caught as well as one that fails later.
    let valid: boolean[] | null;
    try {
      valid = await native(batch.map((w) => w.check));
    } catch {
      valid = null;
    }
    if (valid && valid.length === batch.length)
      batch.forEach((w, i) => w.resolve(valid[i] === true));
    else batch.forEach((w) => void inPage(w));
  }

  function flush() {
    scheduled = false;
    const all = waiting;
    waiting = [];
    for (let i = 0; i < all.length; i += BATCH) void send(all.slice(i, i + BATCH));
  }

  /** Whether `signature` is the signer's over the message; false for any malformed part. */
  return function verify(
    signer: VerifyingKey,
    statement: MessageStatement,
    signature: string,
  ): Promise<boolean> {
    const { x, y } = signer.jwk;
    if (typeof x !== 'string' || typeof y !== 'string') return Promise.resolve(false);
    return new Promise<boolean>((resolve) => {
      waiting.push({
        signer,
        statement,
        signature,
        check: {
          key: { x, y },
          message: bytesToBase64(messageStatementBytes(statement)),
          signature,
        },
        resolve,
      });
      // Everything asked for until the page's current work is done goes in one call.
      if (!scheduled) {
        scheduled = true;
        setTimeout(flush, 0);
      }
    });
  };
}
