// @vitest-environment node
// The encryption service over in-memory key sources.

import { describe, expect, it } from 'vitest';

import {
  base64ToBytes,
  bytesToBase64,
  newGroupKeyBytes,
  seal,
  type SealedBox,
} from '@brindlecot/seal';
import {
  COMPLIANCE_MEMBER,
  createE2ee,
  INTEGRITY_FAILED,
  NO_COMPLIANCE_KEY,
  NO_DEVICE_KEYS,
  NO_GROUP_KEY,
  MODE_UNKNOWN,
  MODE_UNRECOGNISED,
  PlainIntoEncryptedError,
  RecipientWithoutDeviceError,
  NOT_AVAILABLE,
  type DeviceKey,
  type E2eeSources,
} from './e2ee';

async function keyPair() {
  const pair = (await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, [
    'deriveBits',
  ])) as CryptoKeyPair;
  return {
    publicJwk: await crypto.subtle.exportKey('jwk', pair.publicKey),
    privateJwk: await crypto.subtle.exportKey('jwk', pair.privateKey),
  };
}

/** A mode read that fails (the backend cannot be reached). */
const UNREADABLE = 'unreadable';

type World = {
  mode: string | null;
  wrapped: Map<string, SealedBox>;
  deviceKeys: DeviceKey[];
  compliance: JsonWebKey | null;
  reads: { privateKey: number; wrapped: number };
  /** Places ("chat:<id>", "dm:<a>:<b>") with encrypted messages stored. */
  encrypted?: Set<string>;
};

/** One device ("dev-a" of user "u1") and the backend it sees. */
async function device(world: World, id: string, privateJwk: JsonWebKey) {
  const sources: E2eeSources = {
    readMode: async () => {
      if (world.mode === UNREADABLE) throw new Error('backend unreachable');
      return world.mode;
    },
    readDeviceId: async () => id,
    readPrivateKeyJwk: async () => {
      world.reads.privateKey++;
      return JSON.stringify(privateJwk);
    },
    readWrappedKey: async (chat, dev) => {
      world.reads.wrapped++;
      return world.wrapped.get(`${chat}/${dev}`) ?? null;
    },
    readDeviceKeys: async (_account, users) =>
      world.deviceKeys.filter((k) => users.includes(k.user_id)),
    readComplianceKey: async () => world.compliance,
    hasEncryptedHistory: async (place) =>
      !!world.encrypted?.has(
        place.kind === 'chat' ? `chat:${place.chatId}` : `dm:${place.conversationId}`,
      ),
  };
  return createE2ee(sources);
}

async function setup(mode: string | null) {
  const a = await keyPair();
  const b = await keyPair();
  const world: World = {
    mode,
    wrapped: new Map(),
    deviceKeys: [],
    compliance: null,
    reads: { privateKey: 0, wrapped: 0 },
  };
  return {
    world,
    a,
    b,
    alice: await device(world, 'dev-a', a.privateJwk),
    bob: await device(world, 'dev-b', b.privateJwk),
  };
}

describe('the account mode', () => {
  it.each([
    ['no settings row', null, 'rls_only'],
    ['mode 2', 'full_e2ee', 'full_e2ee'],
  ])('%s reads as %s', async (_, stored, expected) => {
    const { alice } = await setup(stored);
    await expect(alice.mode('acc')).resolves.toBe(expected);
  });

  it('a value this version does not know is refused, never taken for plain', async () => {
    const { alice } = await setup('rot13');
    await expect(alice.mode('acc')).rejects.toThrow(MODE_UNRECOGNISED);
    await expect(alice.encryptForChat('secret', 'acc', 'chat-1')).rejects.toThrow(
      MODE_UNRECOGNISED,
    );
    await expect(alice.encryptForDirectMessage('secret', 'acc', 'u1', 'u2')).rejects.toThrow(
      MODE_UNRECOGNISED,
    );
  });

  it('a failed read never turns an encrypted account plain', async () => {
    const { world, alice, bob } = await setup('full_e2ee');
    await expect(alice.mode('acc')).resolves.toBe('full_e2ee');
    world.mode = UNREADABLE;
    // Read before: the mode last read stands.
    await expect(alice.mode('acc')).resolves.toBe('full_e2ee');
    // Never read: nothing is sent.
    await expect(bob.mode('acc')).rejects.toThrow(MODE_UNKNOWN);
    await expect(bob.encryptForDirectMessage('secret', 'acc', 'u1', 'u2')).rejects.toThrow(
      MODE_UNKNOWN,
    );
  });
});

describe('no silent downgrade', () => {
  it.each([
    [
      'a chat',
      (e: Awaited<ReturnType<typeof setup>>['alice']) => e.encryptForChat('hi', 'acc', 'c1'),
      'chat:c1',
    ],
    [
      'a direct conversation',
      (e: Awaited<ReturnType<typeof setup>>['alice']) =>
        e.encryptForDirectMessage('hi', 'acc', 'u2', 'u1'),
      'dm:u1:u2',
    ],
  ])(
    'plain text into %s with encrypted history waits for the sender to confirm',
    async (_n, send, place) => {
      const { world, alice } = await setup('rls_only');
      world.encrypted = new Set([place]);
      const refused = await send(alice).catch((e: unknown) => e);
      expect(refused).toBeInstanceOf(PlainIntoEncryptedError);
      expect((refused as PlainIntoEncryptedError).place).toBe(place);
      alice.acceptPlain(place);
      expect(await send(alice)).toEqual({ plaintext: 'hi' });
      // A new session asks again.
      alice.forget();
      await expect(send(alice)).rejects.toBeInstanceOf(PlainIntoEncryptedError);
    },
  );

  it('a conversation that was never encrypted takes plain text without asking', async () => {
    const { world, alice } = await setup('rls_only');
    world.encrypted = new Set(['chat:other']);
    expect(await alice.encryptForChat('hi', 'acc', 'c1')).toEqual({ plaintext: 'hi' });
  });
});

describe('chat (group) content', () => {
  it.each([null, 'rls_only'])('mode %s sends plain content', async (mode) => {
    const { alice } = await setup(mode);
    expect(await alice.encryptForChat('hello', 'acc', 'chat-1')).toEqual({ plaintext: 'hello' });
  });

  it('encrypts with the chat key; members read it, others see the placeholder', async () => {
    const { world, a, b, alice, bob } = await setup('full_e2ee');
    const raw = newGroupKeyBytes();
    world.wrapped.set('chat-1/dev-a', await seal(raw.slice(), a.publicJwk));
    world.wrapped.set('chat-1/dev-b', await seal(raw.slice(), b.publicJwk));
    const content = await alice.encryptForChat('Launch is on Thursday', 'acc', 'chat-1');
    expect(Object.keys(content).sort()).toEqual(['ciphertext', 'iv']);
    expect(JSON.stringify(content)).not.toContain('Thursday');
    expect(await bob.read(content, 'chat-1')).toBe('Launch is on Thursday');
    world.wrapped.delete('chat-1/dev-b');
    const carol = await device(world, 'dev-b', b.privateJwk);
    expect(await carol.read(content, 'chat-1')).toBe(NOT_AVAILABLE);
  });

  it('without a chat key for this device, sending fails and reading shows the placeholder', async () => {
    const { alice } = await setup('full_e2ee');
    await expect(alice.encryptForChat('x', 'acc', 'chat-2')).rejects.toThrow(NO_GROUP_KEY);
    expect(await alice.read({ iv: 'AAAAAAAAAAAAAAAA', ciphertext: 'AAAA' }, 'chat-2')).toBe(
      NOT_AVAILABLE,
    );
  });

  it('reads an altered ciphertext as an integrity failure', async () => {
    const { world, a, alice } = await setup('full_e2ee');
    world.wrapped.set('chat-1/dev-a', await seal(newGroupKeyBytes(), a.publicJwk));
    const content = (await alice.encryptForChat('figures', 'acc', 'chat-1')) as {
      iv: string;
      ciphertext: string;
    };
    const bytes = base64ToBytes(content.ciphertext);
    bytes[3]! ^= 0x10;
    expect(await alice.read({ ...content, ciphertext: bytesToBase64(bytes) }, 'chat-1')).toBe(
      INTEGRITY_FAILED,
    );
  });

  it('opens the vault once and unwraps each chat key once per session', async () => {
    const { world, a, alice } = await setup('full_e2ee');
    world.wrapped.set('chat-1/dev-a', await seal(newGroupKeyBytes(), a.publicJwk));
    const content = await alice.encryptForChat('m', 'acc', 'chat-1');
    await Promise.all(Array.from({ length: 50 }, () => alice.read(content, 'chat-1')));
    expect(world.reads).toEqual({ privateKey: 1, wrapped: 1 });
    alice.forget();
    await alice.read(content, 'chat-1');
    expect(world.reads).toEqual({ privateKey: 2, wrapped: 2 });
  });
});

describe('direct-message (per-device) content', () => {
  it('seals to every device of both users and the compliance key in mode 3', async () => {
    const { world, a, b, alice, bob } = await setup('compliance_e2ee');
    const a2 = await keyPair();
    const compliance = await keyPair();
    world.deviceKeys = [
      { device_id: 'dev-a', public_key: a.publicJwk, user_id: 'u1' },
      { device_id: 'dev-a2', public_key: a2.publicJwk, user_id: 'u1' },
      { device_id: 'dev-b', public_key: b.publicJwk, user_id: 'u2' },
      { device_id: 'dev-x', public_key: a2.publicJwk, user_id: 'someone-else' },
    ];
    await expect(alice.encryptForDirectMessage('hi', 'acc', 'u1', 'u2')).rejects.toThrow(
      NO_COMPLIANCE_KEY,
    );
    world.compliance = compliance.publicJwk;
    const content = await alice.encryptForDirectMessage('See you at 10', 'acc', 'u1', 'u2');
    expect(Object.keys(content).sort()).toEqual([COMPLIANCE_MEMBER, 'dev-a', 'dev-a2', 'dev-b']);
    expect(JSON.stringify(content)).not.toContain('See you');
    expect(await bob.read(content, null)).toBe('See you at 10');
    expect(await alice.read(content, null)).toBe('See you at 10');
    const other = await device(world, 'dev-a2', a2.privateJwk);
    expect(await other.read(content, null)).toBe('See you at 10');
    const stranger = await device(world, 'dev-z', (await keyPair()).privateJwk);
    expect(await stranger.read(content, null)).toBe(NOT_AVAILABLE);
  });

  it('mode 2 needs a device key of at least one party, and leaves the compliance key out', async () => {
    const { world, b, alice } = await setup('full_e2ee');
    await expect(alice.encryptForDirectMessage('hi', 'acc', 'u1', 'u2')).rejects.toThrow(
      NO_DEVICE_KEYS,
    );
    world.deviceKeys = [{ device_id: 'dev-b', public_key: b.publicJwk, user_id: 'u2' }];
    expect(Object.keys(await alice.encryptForDirectMessage('hi', 'acc', 'u1', 'u2'))).toEqual([
      'dev-b',
    ]);
  });

  it('a recipient without a device that can read it is refused, not sealed to the sender alone', async () => {
    const { world, a, alice } = await setup('full_e2ee');
    world.deviceKeys = [
      { device_id: 'dev-a', public_key: a.publicJwk, user_id: 'u1' },
      // The recipient's only key is not a usable point.
      {
        device_id: 'dev-x',
        public_key: { kty: 'EC', crv: 'P-256', x: 'AA', y: 'AA' },
        user_id: 'u2',
      },
    ];
    const refused = await alice
      .encryptForDirectMessage('hi', 'acc', 'u1', 'u2')
      .catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(RecipientWithoutDeviceError);
    expect((refused as RecipientWithoutDeviceError).recipientId).toBe('u2');
    world.deviceKeys = world.deviceKeys.slice(0, 1);
    await expect(alice.encryptForDirectMessage('hi', 'acc', 'u1', 'u2')).rejects.toThrow(
      'The recipient has no device that can read encrypted messages yet',
    );
  });
});

describe('content reader', () => {
  it.each([
    [{ plaintext: 'plain' }, 'plain'],
    [{ plaintext: 5 }, NOT_AVAILABLE],
    [null, NOT_AVAILABLE],
    ['text', NOT_AVAILABLE],
    [{}, NOT_AVAILABLE],
    [{ 'dev-a': { nonsense: true } }, NOT_AVAILABLE],
    [{ iv: 'not base64!', ciphertext: '***' }, NOT_AVAILABLE],
  ])('%j reads as %j', async (content, text) => {
    const { alice } = await setup('full_e2ee');
    expect(await alice.read(content, 'chat-1')).toBe(text);
  });
});

describe('chat key versions', () => {
  it('each message reads under the version it names; an unknown or malformed one is a placeholder', async () => {
    const me = await keyPair();
    const keys = [newGroupKeyBytes(), newGroupKeyBytes()];
    const wrapped = await Promise.all(keys.map((k) => seal(k, me.publicJwk)));
    let state = { version: 0, due: false };
    const renewed: number[] = [];
    const sources: E2eeSources = {
      readMode: async () => 'full_e2ee',
      readDeviceId: async () => 'dev-a',
      readPrivateKeyJwk: async () => JSON.stringify(me.privateJwk),
      readWrappedKey: async (_chat, _dev, version = 0) => wrapped[version] ?? null,
      readDeviceKeys: async () => [],
      readComplianceKey: async () => null,
      hasEncryptedHistory: async () => false,
      readChatKeyState: async () => state,
      renewChatKey: async (_account, _chat, from) => {
        renewed.push(from);
        state = { version: from + 1, due: false };
        return from + 1;
      },
    };
    const e2ee = createE2ee(sources);
    const first = await e2ee.encryptForChat('first', 'acc', 'chat');
    expect(first.kv).toBeUndefined();
    state = { version: 0, due: true };
    const second = await e2ee.encryptForChat('second', 'acc', 'chat');
    expect(renewed).toEqual([0]);
    expect(second.kv).toBe(1);
    expect(await e2ee.read(first, 'chat')).toBe('first');
    expect(await e2ee.read(second, 'chat')).toBe('second');
    expect(await e2ee.read({ ...second, kv: 7 }, 'chat')).toBe(NOT_AVAILABLE);
    expect(await e2ee.read({ ...second, kv: 'one' }, 'chat')).toBe(NOT_AVAILABLE);
    // Under another version's key the text does not decrypt.
    expect(await e2ee.read({ ...second, kv: 0 }, 'chat')).toBe(INTEGRITY_FAILED);
  });
});
