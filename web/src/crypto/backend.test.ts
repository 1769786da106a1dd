// @vitest-environment node
// Two users, each on a device of their own, against the devstack's backend
// (the real REST layer, row rules and schema): team-chat and direct
// messages in mode 2, then mode 3, read by the other side, while the
// stored rows hold only ciphertext.

import type { SupabaseClient } from '@supabase/supabase-js';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { provisionComplianceKey, readKeyFile } from './compliance';
import { COMPLIANCE_MEMBER, createE2ee, NOT_AVAILABLE, signerOf, type E2ee } from './e2ee';
import { provisionDevice, renewChatKey } from './provision';
import { importPrivateKey, unsealText, type SealedBox } from '@brindlecot/seal';
import { createIdentity, withIdentityChecks } from './identity';
import { identitySources, keyOwnTeamChats, keySources, type LocalKeys } from './sources';

// The devstack's own test backend, loaded at run time: its sources are
// type-checked by the devstack, under its own settings.
interface TestBackend {
  db: { query<T = unknown>(sql: string, params?: unknown[]): Promise<{ rows: T[] }> };
  clientFor(user: string): Promise<SupabaseClient>;
  close(): Promise<void>;
}
const HARNESS = new URL('../../../devstack/test/harness.ts', import.meta.url).href;

const users = {
  olivia: '00000000-0000-4000-8000-000000000001',
  mark: '00000000-0000-4000-8000-000000000002',
  mia: '00000000-0000-4000-8000-000000000003',
};
const acme = '10000000-0000-4000-8000-00000000000a';
const TEAM_CHAT = '40000000-0000-4000-8000-000000000002';

let stack: TestBackend;

function memoryKeys(): LocalKeys {
  const held = { id: null as string | null, jwk: null as string | null };
  const secrets = new Map<string, string>();
  return {
    readDeviceId: async () => held.id,
    writeDeviceId: async (id) => void (held.id = id),
    readPrivateKeyJwk: async () => held.jwk,
    writePrivateKeyJwk: async (jwk) => void (held.jwk = jwk),
    listDeviceIds: async () => (held.id ? [held.id] : []),
    readSecret: async (name) => secrets.get(name) ?? null,
    writeSecret: async (name, text) => void secrets.set(name, text),
  };
}

interface Person {
  id: string;
  client: SupabaseClient;
  sources: ReturnType<typeof keySources>;
  e2ee: E2ee;
}

/** A member on a new desktop: its device registered and signed by their new identity key. */
async function person(id: string): Promise<Person> {
  const client = await stack.clientFor(id);
  const local = memoryKeys();
  const raw = keySources(() => client, local);
  const identity = createIdentity(identitySources(() => client, local));
  const { deviceId } = await provisionDevice(raw, acme, id, 'linux');
  // A person met in an earlier case starts over on this new device.
  if ((await identity.ensureOwn(id)) === 'unlinked') await identity.resetOwn(id);
  const jwk = JSON.parse((await local.readPrivateKeyJwk())!) as JsonWebKey;
  expect(await identity.signDevice(acme, id, deviceId, jwk)).toBe(true);
  const sources = withIdentityChecks(raw, identity, () => id);
  sources.renewChatKey = (account, chat, from) => renewChatKey(sources, account, chat, from);
  return { id, client, sources, e2ee: createE2ee(sources) };
}

async function setMode(mode: string) {
  await stack.db.query(
    'update desktop_chat_settings set encryption_mode = $1 where account_id = $2',
    [mode, acme],
  );
}

beforeAll(async () => {
  const harness = (await import(/* @vite-ignore */ HARNESS)) as {
    startTestBackend(): Promise<TestBackend>;
  };
  stack = await harness.startTestBackend();
}, 60_000);

afterAll(async () => {
  await stack?.close();
});

describe('encryption against the backend', () => {
  it('two members read each other in mode 2 and mode 3; the rows hold only ciphertext', async () => {
    const olivia = await person(users.olivia);
    const mia = await person(users.mia);
    await setMode('full_e2ee');

    // After the switch, only the chat's owner keys it (Mia's client leaves
    // it alone, so two members never make two keys); every signed member
    // device gets a copy: both new ones, not Mia's seeded laptop (no
    // identity signature).
    expect(await keyOwnTeamChats(mia.client, mia.sources, acme, users.mia)).toBe(0);
    expect(await keyOwnTeamChats(olivia.client, olivia.sources, acme, users.olivia)).toBe(2);
    expect(await keyOwnTeamChats(olivia.client, olivia.sources, acme, users.olivia)).toBe(0);

    const sendChat = async (from: Person, text: string) => {
      const content = await from.e2ee.encryptForChat(text, acme, TEAM_CHAT);
      const { data, error } = await from.client
        .from('desktop_messages')
        .insert({ chat_id: TEAM_CHAT, sender_id: from.id, content, role: 'user' })
        .select('id')
        .single();
      expect(error).toBeNull();
      return (data as { id: string }).id;
    };
    const readChat = async (as: Person, id: string) => {
      const { data } = await as.client
        .from('desktop_messages')
        .select('content')
        .eq('id', id)
        .single();
      return as.e2ee.read((data as { content: unknown }).content, TEAM_CHAT);
    };
    const sendDm = async (from: Person, to: Person, text: string) => {
      const content = await from.e2ee.encryptForDirectMessage(text, acme, from.id, to.id);
      const { data, error } = await from.client
        .from('desktop_direct_messages')
        .insert({ sender_id: from.id, recipient_id: to.id, content })
        .select('id')
        .single();
      expect(error).toBeNull();
      return (data as { id: string }).id;
    };
    const readDm = async (as: Person, id: string) => {
      const { data } = await as.client
        .from('desktop_direct_messages')
        .select('content')
        .eq('id', id)
        .single();
      return as.e2ee.read((data as { content: unknown }).content, null);
    };
    const stored = async (table: string, id: string) =>
      JSON.stringify(
        (await stack.db.query(`select content from ${table} where id = $1`, [id])).rows[0],
      );

    const chat2 = await sendChat(olivia, 'Board meeting moved to 3 pm');
    expect(await readChat(mia, chat2)).toBe('Board meeting moved to 3 pm');
    expect(await stored('desktop_messages', chat2)).not.toContain('Board meeting');
    const dm2 = await sendDm(mia, olivia, 'Can we talk about the contract?');
    expect(await readDm(olivia, dm2)).toBe('Can we talk about the contract?');
    expect(await readDm(mia, dm2)).toBe('Can we talk about the contract?');
    expect(await stored('desktop_direct_messages', dm2)).not.toContain('contract');

    // Mode 3: the owner provisions the compliance key; direct messages are
    // also sealed to it, and the owner's key file opens them.
    const provisioned = await provisionComplianceKey(
      acme,
      'a long enough passphrase',
      {},
      async (publicKey, fingerprint) => {
        const { error } = await olivia.client.rpc('desktop_set_compliance_key', {
          p_account_id: acme,
          p_public_key: publicKey,
          p_key_fingerprint: fingerprint,
          p_attribution: { platform: 'Linux' },
        });
        if (error) throw new Error(error.message);
      },
    );
    await setMode('compliance_e2ee');
    const dm3 = await sendDm(olivia, mia, 'Quarterly numbers attached');
    expect(await readDm(mia, dm3)).toBe('Quarterly numbers attached');
    const row = (
      await stack.db.query<{ content: Record<string, SealedBox> }>(
        'select content from desktop_direct_messages where id = $1',
        [dm3],
      )
    ).rows[0]!;
    expect(JSON.stringify(row)).not.toContain('Quarterly');
    const complianceKey = await importPrivateKey(
      await readKeyFile(provisioned.file, 'a long enough passphrase'),
    );
    expect(await unsealText(row.content[COMPLIANCE_MEMBER]!, complianceKey)).toBe(
      'Quarterly numbers attached',
    );
    const chat3 = await sendChat(mia, 'Still readable in mode 3');
    expect(await readChat(olivia, chat3)).toBe('Still readable in mode 3');
  }, 60_000);

  it('identity keys and signatures are their owner’s to write; unsigned devices get no chat key', async () => {
    const mark = await person(users.mark);
    // Another member cannot publish or replace an identity key in Mark's name…
    const planted = await mark.client
      .from('desktop_identity_keys')
      .insert({ user_id: users.olivia, public_key: '{}', key_fingerprint: 'sha256:00' });
    expect(planted.error).not.toBeNull();
    const replaced = await mark.client
      .from('desktop_identity_keys')
      .update({ key_fingerprint: `sha256:${'0'.repeat(64)}` })
      .eq('user_id', users.olivia)
      .select('user_id');
    expect(replaced.data ?? []).toEqual([]);
    // …nor sign another member's device.
    const signed = await mark.client
      .from('desktop_user_device_keys')
      .update({ identity_signature: `${'A'.repeat(86)}==` })
      .eq('user_id', users.mia)
      .select('id');
    expect(signed.data ?? []).toEqual([]);
    // A malformed signature is refused on one's own row too.
    const malformed = await mark.client
      .from('desktop_user_device_keys')
      .update({ identity_signature: 'not a signature' })
      .eq('user_id', users.mark);
    expect(malformed.error).not.toBeNull();
    // An envelope for a member's device without a signature is refused.
    await stack.db.query(
      `update desktop_user_device_keys set identity_signature = null where user_id = $1`,
      [users.mark],
    );
    const unsigned = await mark.client.from('desktop_chat_group_keys').insert({
      chat_id: TEAM_CHAT,
      device_id: (await mark.sources.readDeviceId())!,
      wrapped_key: '{}',
    });
    expect(unsigned.error).not.toBeNull();
  });

  it('a removed member and a revoked device cannot read what is sent after; the rest read on', async () => {
    await stack.db.query(
      "update desktop_chat_settings set encryption_mode = 'full_e2ee' where account_id = $1",
      [acme],
    );
    // A chat of its own: Olivia's, with Mark and Mia.
    const chatId = crypto.randomUUID();
    await stack.db.query(
      `insert into desktop_chats (id, account_id, owner_id, title, is_team_chat) values ($1, $2, $3, 'Rotation', true)`,
      [chatId, acme, users.olivia],
    );
    await stack.db.query(
      `insert into desktop_chat_members (chat_id, user_id, role) values ($1, $2, 'member'), ($1, $3, 'member')`,
      [chatId, users.mark, users.mia],
    );
    const [olivia, mark, mia] = await Promise.all([
      person(users.olivia),
      person(users.mark),
      person(users.mia),
    ]);
    expect(
      await keyOwnTeamChats(olivia.client, olivia.sources, acme, users.olivia),
    ).toBeGreaterThan(0);
    const send = async (from: Person, text: string) => {
      const content = await from.e2ee.encryptForChat(text, acme, chatId, from.id);
      const { error } = await from.client
        .from('desktop_messages')
        .insert({ chat_id: chatId, sender_id: from.id, content, role: 'user' });
      expect(error).toBeNull();
      return content;
    };
    const before = await send(olivia, 'Before anyone left');
    for (const p of [olivia, mark, mia])
      expect(await p.e2ee.read(before, chatId)).toBe('Before anyone left');

    // An AI answer has no sender: the device that wrote it signs it and is named as its signer.
    const answer = await olivia.e2ee.encryptForChat('The answer', acme, chatId, olivia.id, true);
    expect(answer.signer).toBe(olivia.id);
    const check = (content: Record<string, unknown>, claimed: string | null) =>
      mark.e2ee.checkSender(content, {
        place: chatId,
        senderId: signerOf(content, claimed)!,
        createdAt: new Date().toISOString(),
      });
    expect(await check(answer, null)).toBe('signed');
    // Naming someone else as the signer does not make it theirs.
    expect(await check({ ...answer, signer: mark.id }, null)).toBe('unverified');
    expect(await check({ ...answer, signer: undefined }, mark.id)).toBe('unverified');

    // Olivia removes Mark: the next message is under a new version, not sealed to him.
    const removed = await olivia.client
      .from('desktop_chat_members')
      .delete()
      .eq('chat_id', chatId)
      .eq('user_id', users.mark);
    expect(removed.error).toBeNull();
    const after = await send(mia, 'After Mark left');
    expect(after.kv).toBe(1);
    expect((after.sig as { key_version: number }).key_version).toBe(1);
    expect(await olivia.e2ee.read(after, chatId)).toBe('After Mark left');
    expect(await mark.e2ee.read(after, chatId)).toBe(NOT_AVAILABLE);
    // What he had stays readable to him.
    expect(await mark.e2ee.read(before, chatId)).toBe('Before anyone left');
    // The next message stays under that version: nothing is due any more.
    expect((await send(olivia, 'Still version one')).kv).toBe(1);

    // Mia's device is revoked: the next sender makes version 2 without it.
    const key = await stack.db.query<{ id: string }>(
      `select id from desktop_user_device_keys where account_id = $1 and user_id = $2
         and identity_signature is not null and revoked_at is null order by created_at desc limit 1`,
      [acme, users.mia],
    );
    const revoked = await olivia.client.rpc('desktop_revoke_device_key', {
      p_account_id: acme,
      p_key_id: key.rows[0]!.id,
    });
    expect(revoked.error).toBeNull();
    const third = await send(olivia, 'After the revocation');
    expect(third.kv).toBe(2);
    mia.e2ee.forget();
    expect(await mia.e2ee.read(third, chatId)).toBe(NOT_AVAILABLE);
    expect(await olivia.e2ee.read(third, chatId)).toBe('After the revocation');
  }, 60_000);
});
