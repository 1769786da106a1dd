// The backend's token signing key: an ES256 pair made on first start and
// kept in the devstack's state folder, published as a JWKS so the REST layer,
// the AI gateway and the sign-in client can verify tokens.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  exportJWK,
  generateKeyPair,
  importJWK,
  jwtVerify,
  SignJWT,
  type JWK,
  type JWTPayload,
} from 'jose';

import { stateDir } from '../db';

export interface SigningKeys {
  kid: string;
  issuer: string;
  sign(
    claims: JWTPayload,
    options: { audience: string | string[]; expiresInSeconds: number; subject: string },
  ): Promise<string>;
  verify(token: string, audience?: string): Promise<JWTPayload>;
  jwks(): { keys: JWK[] };
}

/** Loads the key pair from `file`, or makes and stores one ("memory": never stored). */
export async function loadSigningKeys(
  issuer: string,
  file = join(stateDir, 'signing-key.json'),
): Promise<SigningKeys> {
  let privateJwk: JWK;
  if (file !== 'memory' && existsSync(file)) {
    privateJwk = JSON.parse(readFileSync(file, 'utf8')) as JWK;
  } else {
    const pair = await generateKeyPair('ES256', { extractable: true });
    privateJwk = {
      ...(await exportJWK(pair.privateKey)),
      kid: `dev-${Date.now().toString(36)}`,
      alg: 'ES256',
    };
    if (file !== 'memory') {
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, JSON.stringify(privateJwk), { mode: 0o600 });
    }
  }
  const { d: _secret, ...publicJwk } = privateJwk;
  void _secret;
  const privateKey = await importJWK(privateJwk, 'ES256');
  const publicKey = await importJWK(publicJwk, 'ES256');
  const kid = privateJwk.kid ?? 'dev';
  return {
    kid,
    issuer,
    sign: (claims, { audience, expiresInSeconds, subject }) =>
      new SignJWT(claims)
        .setProtectedHeader({ alg: 'ES256', kid, typ: 'JWT' })
        .setIssuer(issuer)
        .setSubject(subject)
        .setAudience(audience)
        .setIssuedAt()
        .setExpirationTime(Math.floor(Date.now() / 1000) + expiresInSeconds)
        .sign(privateKey),
    async verify(token, audience) {
      const { payload } = await jwtVerify(token, publicKey, {
        issuer,
        audience,
        algorithms: ['ES256'],
      });
      return payload;
    },
    jwks: () => ({ keys: [{ ...publicJwk, use: 'sig', alg: 'ES256', kid }] }),
  };
}
