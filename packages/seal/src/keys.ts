// Device public keys as they are registered and compared.

/** The public half of a P-256 JWK (private JWKs carry the point too). */
export function publicJwk(jwk: JsonWebKey): JsonWebKey {
  return { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y };
}

/** "sha256:" and the hex SHA-256 of the key's raw (uncompressed) point. */
export async function keyFingerprint(jwk: JsonWebKey): Promise<string> {
  const key = await crypto.subtle.importKey(
    'jwk',
    publicJwk(jwk),
    { name: 'ECDH', namedCurve: 'P-256' },
    true,
    [],
  );
  const raw = await crypto.subtle.exportKey('raw', key);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', raw));
  return `sha256:${[...digest].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}
