// @vitest-environment node
// Signed devices and messages over an in-memory backend: what a device
// seals to, and how a message's sender reads, when the backend (or a
// member) plants devices, keys or messages.

import { describe, expect, it } from 'vitest';

import {
  importPrivateKey,
  newGroupKeyBytes,
  newPrivateKeyJwk,
  newSigningKeyJwk,
  publicJwk,
  signDevice,
  importSigningKey,
  keyFingerprint,
  seal,
  unsealText,
} from '@brindlecot/seal';
import { createE2ee, NO_GROUP_KEY, type E2eeSources } from './e2ee';
import {
  createIdentity,
  IdentityChangedError,
  withIdentityChecks,
  COMPLIANCE_KEY_UNTRUSTED,
  type ComplianceRecord,
  type IdentityRow,
  type IdentitySources,
  type SignedDevice,
} from './identity';

const ACCOUNT = 'acc';

interface Backend {
  identities: IdentityRow[];
  devices: SignedDevice[];
  compliance?: ComplianceRecord | null;
}

/** One person's desktop: its vault and its identity service over the shared backend. */
function desktop(backend: Backend) {
  const vault = new Map<string, string>();
  const sources: IdentitySources = {
    readIdentityKeys: async (ids) => backend.identities.filter((r) => ids.includes(r.user_id)),
    replaceIdentityKey: async (row) => {
      const held = backend.identities.find((r) => r.user_id === row.user_id)!;
      held.public_key = JSON.parse(row.public_key) as JsonWebKey;
      held.key_fingerprint = row.key_fingerprint;
      held.replaced_at = new Date().toISOString();
    },
    publishIdentityKey: async (row) => {
      if (backend.identities.some((r) => r.user_id === row.user_id))
        throw new Error('duplicate key');
      backend.identities.push({
        user_id: row.user_id,
        public_key: JSON.parse(row.public_key) as JsonWebKey,
        key_fingerprint: row.key_fingerprint,
        created_at: new Date(Date.now() - 1000).toISOString(),
      });
    },
    readActiveDevices: async (account, ids) =>
      backend.devices.filter((d) => d.account_id === account && ids.includes(d.user_id)),
    readDevice: async (user, id) =>
      backend.devices.find((d) => d.user_id === user && d.device_id === id) ?? null,
    writeDeviceSignature: async (account, user, id, signingKey, signature) => {
      const d = backend.devices.find(
        (x) => x.account_id === account && x.user_id === user && x.device_id === id,
      )!;
      d.signing_key = JSON.parse(signingKey) as JsonWebKey;
      d.identity_signature = signature;
    },
    readComplianceRecord: async () => backend.compliance ?? null,
    writeComplianceSignature: async (_account, fingerprint, signature) => {
      if (backend.compliance?.key_fingerprint !== fingerprint) throw new Error('not the key');
      backend.compliance = { ...backend.compliance, identity_signature: signature };
    },
    readSecret: async (name) => vault.get(name) ?? null,
    writeSecret: async (name, text) => void vault.set(name, text),
  };
  return { vault, identity: createIdentity(sources) };
}

/** A person signed in on a new device: its key pair registered, its identity made, the device signed. */
async function person(backend: Backend, userId: string, deviceId = `${userId}-laptop`) {
  const d = desktop(backend);
  const sealing = await newPrivateKeyJwk();
  backend.devices.push({
    account_id: ACCOUNT,
    user_id: userId,
    device_id: deviceId,
    public_key: publicJwk(sealing),
    signing_key: null,
    identity_signature: null,
  });
  const own = await d.identity.ensureOwn(userId);
  const signed = await d.identity.signDevice(ACCOUNT, userId, deviceId, sealing);
  return { ...d, userId, deviceId, sealing, own, signed };
}

type Person = Awaited<ReturnType<typeof person>>;

/** The person's encryption service: direct messages in mode 2, checked identities. */
function service(backend: Backend, p: Person, over: Partial<E2eeSources> = {}) {
  const base: E2eeSources = {
    readMode: async () => 'full_e2ee',
    readDeviceId: async () => p.deviceId,
    readPrivateKeyJwk: async () => JSON.stringify(p.sealing),
    readWrappedKey: async () => null,
    readDeviceKeys: async () => backend.devices,
    readComplianceKey: async () => null,
    hasEncryptedHistory: async () => false,
    ...over,
  };
  return createE2ee(withIdentityChecks(base, p.identity, () => p.userId));
}

const ids = (devices: SignedDevice[]) => devices.map((d) => d.device_id).sort();

describe('identity keys', () => {
  it('the first device makes and publishes one; a second device of the person waits to be linked', async () => {
    const backend: Backend = { identities: [], devices: [] };
    const bea = await person(backend, 'bea');
    expect(bea.own).toBe('created');
    expect(bea.signed).toBe(true);
    expect(await bea.identity.ensureOwn('bea')).toBe('held');
    const second = await person(backend, 'bea', 'bea-desktop');
    expect(second.own).toBe('unlinked');
    expect(second.signed).toBe(false);

    // Linked: the identity key handed over, the device signs itself.
    await second.identity.adoptOwn('bea', (await bea.identity.ownPrivateJwk('bea'))!);
    expect(await second.identity.signDevice(ACCOUNT, 'bea', 'bea-desktop', second.sealing)).toBe(
      true,
    );
    const { devices } = await bea.identity.trustedDevices('bea', ACCOUNT, ['bea']);
    expect(ids(devices)).toEqual(['bea-desktop', 'bea-laptop']);
  });

  it('starting over replaces the key: the others are told, the old devices are no longer trusted', async () => {
    const backend: Backend = { identities: [], devices: [] };
    const mark = await person(backend, 'mark');
    await person(backend, 'bea');
    await mark.identity.trustedDevices('mark', ACCOUNT, ['bea']);
    const again = await person(backend, 'bea', 'bea-new');
    expect(again.own).toBe('unlinked');
    await again.identity.resetOwn('bea');
    expect(await again.identity.signDevice(ACCOUNT, 'bea', 'bea-new', again.sealing)).toBe(true);
    mark.identity.refresh();
    expect((await mark.identity.people('mark', ['bea']))[0]?.state).toBe('changed');
    await mark.identity.accept('mark', 'bea');
    const { devices } = await mark.identity.trustedDevices('mark', ACCOUNT, ['bea']);
    expect(ids(devices)).toEqual(['bea-new']);
    // A message of her old device: quiet when older than the new key, unverified when newer.
    const sig = { device_id: 'bea-laptop', signature: 'A'.repeat(86) + '==' };
    const statement = { place: 'p', message_id: 'm', sender_id: 'bea', key_version: 0, body: 'b' };
    const replacedAt = Date.parse(
      backend.identities.find((r) => r.user_id === 'bea')!.replaced_at!,
    );
    const at = (ms: number) => new Date(replacedAt + ms).toISOString();
    expect(await mark.identity.checkSender('mark', sig, statement, at(-60_000))).toBe('not-signed');
    expect(await mark.identity.checkSender('mark', sig, statement, at(60_000))).toBe('unverified');
  });

  it('a key that is not the published one is not adopted', async () => {
    const backend: Backend = { identities: [], devices: [] };
    await person(backend, 'bea');
    const second = desktop(backend);
    await expect(second.identity.adoptOwn('bea', await newSigningKeyJwk())).rejects.toThrow(
      /not your published security key/,
    );
    expect(second.vault.size).toBe(0);
  });
});

describe('what is sealed to', () => {
  it('only devices their owner’s trusted identity key signed', async () => {
    const backend: Backend = { identities: [], devices: [] };
    const mark = await person(backend, 'mark');
    const bea = await person(backend, 'bea');
    // A ghost device: inserted under Bea's name, unsigned.
    backend.devices.push({
      account_id: ACCOUNT,
      user_id: 'bea',
      device_id: 'ghost',
      public_key: publicJwk(await newPrivateKeyJwk()),
      signing_key: null,
      identity_signature: null,
    });
    // A device signed by a key of the attacker's, not Bea's.
    const forger = await importSigningKey(await newSigningKeyJwk());
    const planted = {
      account_id: ACCOUNT,
      user_id: 'bea',
      device_id: 'planted',
      public_key: publicJwk(await newPrivateKeyJwk()),
      signing_key: publicJwk(await newSigningKeyJwk()),
    };
    backend.devices.push({ ...planted, identity_signature: await signDevice(forger, planted) });
    // Bea's signature copied onto another key.
    const copied = backend.devices.find((d) => d.device_id === 'bea-laptop')!;
    backend.devices.push({
      ...copied,
      device_id: 'copy',
      public_key: publicJwk(await newPrivateKeyJwk()),
    });

    const { devices, changed } = await mark.identity.trustedDevices('mark', ACCOUNT, [
      'mark',
      'bea',
    ]);
    expect(ids(devices)).toEqual(['bea-laptop', 'mark-laptop']);
    expect(changed).toEqual([]);
    expect(bea.userId).toBe('bea');
  });

  it('a changed identity key stops sealing to the person until it is accepted', async () => {
    const backend: Backend = { identities: [], devices: [] };
    const mark = await person(backend, 'mark');
    await person(backend, 'bea');
    await mark.identity.trustedDevices('mark', ACCOUNT, ['bea']); // first use: pinned

    // The backend swaps Bea's identity key and signs a device of its own with it.
    const swapped = await newSigningKeyJwk();
    const row = backend.identities.find((r) => r.user_id === 'bea')!;
    row.public_key = publicJwk(swapped);
    row.key_fingerprint = await keyFingerprint(swapped);
    const ghost = {
      account_id: ACCOUNT,
      user_id: 'bea',
      device_id: 'server-device',
      public_key: publicJwk(await newPrivateKeyJwk()),
      signing_key: publicJwk(await newSigningKeyJwk()),
    };
    backend.devices.push({
      ...ghost,
      identity_signature: await signDevice(await importSigningKey(swapped), ghost),
    });
    mark.identity.refresh();

    const before = await mark.identity.trustedDevices('mark', ACCOUNT, ['bea']);
    expect(before).toEqual({ devices: [], changed: ['bea'] });
    const e2ee = service(backend, mark, { readChatMemberIds: async () => ['mark', 'bea'] });
    await expect(e2ee.encryptForDirectMessage('hi', ACCOUNT, 'mark', 'bea')).rejects.toBeInstanceOf(
      IdentityChangedError,
    );
    // A team chat she is in waits too (an answer written there does not: it is not Mark's word to her).
    await expect(e2ee.encryptForChat('hi', ACCOUNT, 'team', 'mark')).rejects.toBeInstanceOf(
      IdentityChangedError,
    );
    await expect(e2ee.encryptForChat('hi', ACCOUNT, 'team', 'mark', true)).rejects.toThrow(
      NO_GROUP_KEY,
    );

    await mark.identity.accept('mark', 'bea');
    await expect(e2ee.encryptForChat('hi', ACCOUNT, 'team', 'mark')).rejects.toThrow(NO_GROUP_KEY);
    const after = await mark.identity.trustedDevices('mark', ACCOUNT, ['bea']);
    expect(ids(after.devices)).toEqual(['server-device']);
    expect(after.changed).toEqual([]);
  });
});

describe('who a message is from', () => {
  async function pair() {
    const backend: Backend = { identities: [], devices: [] };
    const mark = await person(backend, 'mark');
    const bea = await person(backend, 'bea');
    return { backend, mark, bea, markE2ee: service(backend, mark), beaE2ee: service(backend, bea) };
  }

  it('a signed direct message reads as signed on the other side, in the backend’s key order too', async () => {
    const { bea, markE2ee, beaE2ee } = await pair();
    const content = await markE2ee.encryptForDirectMessage('Lunch?', ACCOUNT, 'mark', 'bea');
    expect(Object.keys(content).sort()).toEqual(['bea-laptop', 'mark-laptop', 'sig']);
    // jsonb keeps keys in its own order.
    const stored = JSON.parse(
      JSON.stringify(Object.fromEntries(Object.entries(content).reverse())),
    ) as Record<string, unknown>;
    const at = { place: 'bea:mark', senderId: 'mark', createdAt: new Date().toISOString() };
    expect(await beaE2ee.checkSender(stored, at)).toBe('signed');
    expect(await beaE2ee.read(stored, null)).toBe('Lunch?');
    expect(
      await unsealText(stored['bea-laptop'] as never, await importPrivateKey(bea.sealing)),
    ).toBe('Lunch?');
  });

  it.each([
    ['in another conversation', { place: 'bea:zed' }],
    ['under another sender', { senderId: 'bea' }],
  ])('a signed message replayed %s is unverified', async (_, change) => {
    const { markE2ee, beaE2ee } = await pair();
    const content = await markE2ee.encryptForDirectMessage('Lunch?', ACCOUNT, 'mark', 'bea');
    const at = { place: 'bea:mark', senderId: 'mark', createdAt: new Date().toISOString() };
    expect(await beaE2ee.checkSender(content, { ...at, ...change })).toBe('unverified');
  });

  it('a copy swapped after signing, or a signature by a ghost device, is unverified', async () => {
    const { backend, markE2ee, beaE2ee } = await pair();
    const at = { place: 'bea:mark', senderId: 'mark', createdAt: new Date().toISOString() };
    const content = await markE2ee.encryptForDirectMessage('Lunch?', ACCOUNT, 'mark', 'bea');
    const other = await markE2ee.encryptForDirectMessage('Other', ACCOUNT, 'mark', 'bea');
    expect(await beaE2ee.checkSender({ ...content, 'bea-laptop': other['bea-laptop'] }, at)).toBe(
      'unverified',
    );
    const sig = content.sig as Record<string, unknown>;
    backend.devices.push({
      account_id: ACCOUNT,
      user_id: 'mark',
      device_id: 'ghost',
      public_key: publicJwk(await newPrivateKeyJwk()),
      signing_key: publicJwk(await newSigningKeyJwk()),
      identity_signature: null,
    });
    expect(await beaE2ee.checkSender({ ...content, sig: { ...sig, device_id: 'ghost' } }, at)).toBe(
      'unverified',
    );
  });

  it('unsigned: quietly old before the sender had a key, unverified after', async () => {
    const { backend, beaE2ee } = await pair();
    const since = Date.parse(backend.identities.find((r) => r.user_id === 'mark')!.created_at);
    const unsigned = { iv: 'AAAA', ciphertext: 'BBBB' };
    const place = { place: 'chat-1', senderId: 'mark' };
    expect(
      await beaE2ee.checkSender(unsigned, {
        ...place,
        createdAt: new Date(since - 60_000).toISOString(),
      }),
    ).toBe('not-signed');
    expect(
      await beaE2ee.checkSender(unsigned, {
        ...place,
        createdAt: new Date(since + 60_000).toISOString(),
      }),
    ).toBe('unverified');
    expect(
      await beaE2ee.checkSender({ plaintext: 'hi' }, { ...place, createdAt: null }),
    ).toBeNull();
  });

  it('a signed chat message binds its ciphertext', async () => {
    const { backend, mark, beaE2ee } = await pair();
    const wrapped = await seal(newGroupKeyBytes(), publicJwk(mark.sealing));
    const writer = createE2ee(
      withIdentityChecks(
        {
          readMode: async () => 'full_e2ee',
          readDeviceId: async () => mark.deviceId,
          readPrivateKeyJwk: async () => JSON.stringify(mark.sealing),
          readWrappedKey: async () => wrapped,
          readDeviceKeys: async () => backend.devices,
          readComplianceKey: async () => null,
          hasEncryptedHistory: async () => false,
        },
        mark.identity,
        () => 'mark',
      ),
    );
    const content = await writer.encryptForChat('Kick-off', ACCOUNT, 'chat-1', 'mark');
    const at = { place: 'chat-1', senderId: 'mark', createdAt: new Date().toISOString() };
    expect(await beaE2ee.checkSender(content, at)).toBe('signed');
    expect(await beaE2ee.checkSender({ ...content, iv: 'AAAAAAAAAAAAAAAA' }, at)).toBe(
      'unverified',
    );
    // Without a sender named, nothing is signed (and readers see an unverified message).
    const unsigned = await writer.encryptForChat('Kick-off', ACCOUNT, 'chat-1');
    expect(unsigned.sig).toBeUndefined();
  });
});

describe('the compliance key', () => {
  async function record(signedBy: string | null = null): Promise<ComplianceRecord> {
    const jwk = await newPrivateKeyJwk();
    return {
      public_key: publicJwk(jwk),
      key_fingerprint: await keyFingerprint(jwk),
      signed_by: signedBy,
      identity_signature: null,
    };
  }

  it('is sealed to when an owner the member trusts signed it; a swapped or forged one is refused', async () => {
    const backend: Backend = { identities: [], devices: [] };
    const olivia = await person(backend, 'olivia');
    const mia = await person(backend, 'mia');
    backend.compliance = await record('olivia');
    await olivia.identity.signComplianceKey('olivia', ACCOUNT);
    expect(await mia.identity.trustedComplianceKey('mia', ACCOUNT)).toEqual(
      backend.compliance.public_key,
    );
    // The backend swaps the key and keeps the owner's signature: it no longer checks out.
    backend.compliance = {
      ...(await record('olivia')),
      identity_signature: backend.compliance.identity_signature,
    };
    await expect(mia.identity.trustedComplianceKey('mia', ACCOUNT)).rejects.toThrow(
      COMPLIANCE_KEY_UNTRUSTED,
    );
    // Or drops the signature: an unsigned key other than the one first seen is refused too.
    backend.compliance = { ...backend.compliance, signed_by: null, identity_signature: null };
    await expect(mia.identity.trustedComplianceKey('mia', ACCOUNT)).rejects.toThrow(
      COMPLIANCE_KEY_UNTRUSTED,
    );
  });

  it('an unsigned key (recorded before signatures) is trusted on first use', async () => {
    const backend: Backend = { identities: [], devices: [], compliance: await record() };
    const mia = await person(backend, 'mia');
    const first = backend.compliance!;
    expect(await mia.identity.trustedComplianceKey('mia', ACCOUNT)).toEqual(first.public_key);
    expect(await mia.identity.trustedComplianceKey('mia', ACCOUNT)).toEqual(first.public_key);
    backend.compliance = await record();
    await expect(mia.identity.trustedComplianceKey('mia', ACCOUNT)).rejects.toThrow(
      COMPLIANCE_KEY_UNTRUSTED,
    );
  });
});
