// The update server: the manifest at the development profile's update path
// and one package, signed with the development minisign key
// (devstack/keys/update-signing.key.json) whose public key the development
// profile trusts. Which file to offer, and as which version, is set with
// DEVSTACK_UPDATE_PACKAGE and DEVSTACK_UPDATE_VERSION at start, or later
// through `offer` (the control endpoint's PUT /update-offer); without a
// package the manifest offers the running version, so there is nothing to
// install. The package is sent in pieces with a short pause between them
// (`pieceDelayMs`), so a client's progress shows as it would over a network.
//
// With a database, what is offered follows the asking account's update
// policy, as the hosted update service does (docs/devstack.md): the check
// carries the member's token (Authorization) and the account
// (X-Account-Id); a release the policy does not allow is not offered (the
// manifest names the running version), and a check without a member of
// the account is offered nothing. A release offered to an account waits in
// its release queue.

import { createHash, createPrivateKey, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import type { IncomingMessage } from 'node:http';

import type { SigningKeys } from '../backend/keys';
import { asClaims, type Database } from '../db';
import { listen, sendJson, type Running } from '../server';

export const MANIFEST_PATH =
  '/api/packages/brindlecot/generic/brindlecot-desktop/latest/latest.json';
const KEY_FILE = resolve(import.meta.dirname, '../../keys/update-signing.key.json');

interface KeyFile {
  key_id: string;
  seed: string;
}

/** A minisign signature file (prehashed "ED" form) of `data`. */
export function minisign(data: Buffer, trustedComment: string, keyFile = KEY_FILE): string {
  const key = JSON.parse(readFileSync(keyFile, 'utf8')) as KeyFile;
  // Ed25519 private key from its 32-byte seed, wrapped as PKCS#8.
  const pkcs8 = Buffer.concat([
    Buffer.from('302e020100300506032b657004220420', 'hex'),
    Buffer.from(key.seed, 'base64'),
  ]);
  const privateKey = createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  const hash = createHash('blake2b512').update(data).digest();
  const signature = sign(null, hash, privateKey);
  const global = sign(null, Buffer.concat([signature, Buffer.from(trustedComment)]), privateKey);
  const line = Buffer.concat([Buffer.from('ED'), Buffer.from(key.key_id, 'hex'), signature]);
  return (
    `untrusted comment: signature from the devstack's update key\n${line.toString('base64')}\n` +
    `trusted comment: ${trustedComment}\n${global.toString('base64')}\n`
  );
}

export interface UpdateServerOptions {
  port: number;
  currentVersion: string;
  /** The file offered as the new program, and its version. */
  packagePath?: string | null;
  version?: string | null;
  target?: string;
  /** Pause between the package's pieces (16 of them); 0 sends it at once. */
  pieceDelayMs?: number;
  /** The backend's database and keys: offers then follow each account's policy. */
  db?: Database;
  keys?: SigningKeys;
}

export interface UpdateServer extends Running {
  /** Offers `packagePath` as `version` (default 1.9.8); null offers nothing. */
  offer(packagePath: string | null, version?: string | null): void;
}

interface Offer {
  version: string;
  fileName: string;
  pkg: Buffer;
  signature: string;
}

const notesOf = (version: string) =>
  `## ${version}\n\n- Served by the devstack for trying the updater.\n- **Faster** start-up.`;

export async function startUpdateServer(o: UpdateServerOptions): Promise<UpdateServer> {
  const target =
    o.target ??
    `linux-${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}`;
  let offered: Offer | null = null;
  const offer = (packagePath: string | null, version?: string | null) => {
    if (!packagePath) {
      offered = null;
      return;
    }
    const pkg = readFileSync(packagePath);
    const v = version ?? '1.9.8';
    const fileName = `brindlecot-desktop-${v}-${target}`;
    const signature = minisign(pkg, `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${fileName}`);
    offered = { version: v, fileName, pkg, signature };
  };
  offer(o.packagePath ?? null, o.version);
  const pieceDelay = o.pieceDelayMs ?? 0;

  /** Whether the asking member's account may be offered the release (it is noted in its queue). */
  async function mayOffer(req: IncomingMessage, offer: Offer): Promise<boolean> {
    if (!o.db || !o.keys) return true;
    const token = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? '')?.[1];
    const accountId = String(req.headers['x-account-id'] ?? '');
    if (!token || !accountId) return false;
    let claims: Record<string, unknown>;
    try {
      claims = (await o.keys.verify(token, 'authenticated')) as Record<string, unknown>;
    } catch {
      return false;
    }
    try {
      const decided = await asClaims(o.db, claims, (tx) =>
        tx.query<{ allowed: boolean }>('select allowed from desktop_update_decision($1, $2)', [
          accountId,
          offer.version,
        ]),
      );
      await o.db.query('select note_detected_release($1, $2, $3)', [
        accountId,
        offer.version,
        notesOf(offer.version),
      ]);
      return decided.rows[0]?.allowed === true;
    } catch {
      // Not a member of that account, or no such account.
      return false;
    }
  }

  const running = await listen(
    o.port,
    async (req, res) => {
      const path = new URL(req.url ?? '/', 'http://localhost').pathname;
      let current = offered;
      if (path === MANIFEST_PATH) {
        if (current && !(await mayOffer(req, current))) current = null;
        return sendJson(res, 200, {
          version: current ? current.version : o.currentVersion,
          notes: current ? notesOf(current.version) : '',
          pub_date: new Date().toISOString(),
          platforms: current
            ? {
                [target]: {
                  url: `${running.url}/packages/${current.fileName}`,
                  signature: current.signature,
                },
              }
            : {},
        });
      }
      if (current && path === `/packages/${current.fileName}`) {
        res.writeHead(200, {
          'content-type': 'application/octet-stream',
          'content-length': String(current.pkg.length),
        });
        const piece = Math.ceil(current.pkg.length / 16);
        for (let at = 0; at < current.pkg.length && !res.destroyed; at += piece) {
          res.write(current.pkg.subarray(at, at + piece));
          if (pieceDelay) await new Promise((r) => setTimeout(r, pieceDelay));
        }
        res.end();
        return;
      }
      sendJson(res, 404, { message: 'not found' });
    },
    'update-server',
  );
  return { ...running, offer };
}
