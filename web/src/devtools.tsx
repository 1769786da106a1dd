// Hooks for the end-to-end journeys of development builds; production
// builds leave this module out. They reach what a journey cannot reach
// through the window before the views that use it exist, and show the
// component kit in the real window.

import { useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';

import type { QueryClient } from '@tanstack/react-query';

import { backend } from './backend/client';
import { localCopy } from './bridge/commands';
import { chatKeys } from './data/chats';
import { flush as flushLocalCopy, handOver } from './data/localCopy';
import { dmConversationId } from './data/messaging/model';
import { messagingKeys } from './data/messaging/queries';
import { sendMessageStream } from './bridge/commands';
import { vault } from './bridge/desktop';
import { e2ee, forgetKeys, vouchForComplianceKey } from './crypto';
import { createE2ee, type E2eeSources } from './crypto/e2ee';
import { renewChatKey } from './crypto/provision';
import {
  createIdentity,
  withIdentityChecks,
  type Identity,
  type IdentityRow,
  type IdentitySources,
  type SignedDevice,
} from './crypto/identity';
import { parseKeyFile, provisionComplianceKey, readKeyFile } from './crypto/compliance';
import { createSignatureChecker } from './crypto/signatures';
import {
  keyFingerprint,
  publicJwk,
  newGroupKeyBytes,
  newPrivateKeyJwk,
  seal,
} from '@brindlecot/seal';
import { desktopLocalKeys, desktopSources, vaultPassword } from './crypto/sources';
import { messageClipboard } from './lib/clipboard';
import { formatCount, formatDateTime, formatSize } from './lib/format';
import { navigate } from './navigation/store';
import { currentAccessToken } from './services';
import { useUiStore } from './state/uiStore';
import {
  Badge,
  Button,
  ConfirmDialog,
  EmptyState,
  ErrorBox,
  Loading,
  Markdown,
  Tab,
  Table,
  TabList,
  TabPanel,
  Tabs,
  TooltipProvider,
} from './ui';
import { openLink } from './lib/links';

declare global {
  interface Window {
    __BRINDLECOT_DEV__?: {
      copyWithRetention(text: string, seconds: number): Promise<boolean>;
      showKit(): void;
      hideKit(): void;
      benchContentReader(count: number): Promise<ReaderTimes>;
      readChatTexts(chatId: string): Promise<string[]>;
      /** A stored content read with this device's keys, however it was obtained. */
      readContent(content: unknown, chatId: string | null): Promise<string>;
      enterComplianceMode(accountId: string): Promise<void>;
      /** Opens a saved compliance key file: the fingerprint of the key inside. */
      openComplianceKeyFile(text: string, passphrase: string): Promise<string>;
      storedContents(
        table: 'desktop_messages' | 'desktop_direct_messages',
        match: Record<string, string>,
      ): Promise<unknown[]>;
      seedChat(count: number, chatId?: string, from?: number): Promise<string>;
      seedDirectMessages(partnerId: string, count: number, from?: number): Promise<void>;
      timeThreadOpen(partnerId: string, lastText: string, dropKeys: boolean): Promise<number>;
      benchBareStream(question: string): Promise<{ ms: number; deltas: number }>;
      /**
       * The same stream written into a plain element over the chat pane as it arrives: each
       * frame appends what came since the last one (a paragraph a blank line) and scrolls to
       * the end. Resolves when the stream ends; the element stays until `benchPlainDone`.
       */
      benchPlainStream(question: string): Promise<{ deltas: number }>;
      benchPlainDone(): void;
      openChat(chatId: string): void;
      /** The private part ("d") of this device's key, for the journeys' secrets scan. */
      devicePrivateKeyPart(): Promise<string | null>;
      /** The window's access token, as a thief of this device would hold it. */
      accessToken(): Promise<string | null>;
      /**
       * Drops every conversation's messages from the query cache, as a
       * minute after their views closed: the next opening reads them anew.
       */
      forgetReadMessages(): void;
      /**
       * The local copy holds the direct messages with `partnerId` that
       * `seedDirectMessages` wrote (their texts as seeded), or, with
       * `keep` false, none of them.
       */
      seedLocalCopy(partnerId: string, keep: boolean): Promise<number>;
    };
  }
}

export interface ReaderTimes {
  /** Milliseconds to read every message of a fresh session (keys imported and unwrapped once). */
  groupFirst: number;
  /** The same messages again, keys already in memory. */
  groupAgain: number;
  dmFirst: number;
  dmAgain: number;
  /** One vault unlock (key derivation and read) through the shell. */
  vaultUnlock: number;
  /** A new chat key sealed to 50 members' 3 devices each and handed to the backend in one step. */
  rotation: number;
  /** Every chat message read and its signature checked, a fresh session (identity and device checked once). */
  groupSignedFirst: number;
  /** The same, signatures of the messages only (texts and device checks held). */
  groupSignedAgain: number;
  /** The same first read with every signature checked by the page's WebCrypto. */
  groupSignedInPage: number;
  allRead: boolean;
}

/**
 * An identity service over memory: the writer's published identity key and
 * its signed device, as a reader of its messages finds them in the backend.
 */
async function benchIdentity(sealing: JsonWebKey) {
  const rows: IdentityRow[] = [];
  const devices: SignedDevice[] = [
    {
      account_id: 'a',
      user_id: 'me',
      device_id: 'bench-device',
      public_key: sealing,
      signing_key: null,
      identity_signature: null,
    },
  ];
  const vaultOf = () => {
    const held = new Map<string, string>();
    return {
      readSecret: async (name: string) => held.get(name) ?? null,
      writeSecret: async (name: string, text: string) => void held.set(name, text),
    };
  };
  const sources = (secrets: ReturnType<typeof vaultOf>): IdentitySources => ({
    ...secrets,
    readIdentityKeys: async (ids) => rows.filter((r) => ids.includes(r.user_id)),
    publishIdentityKey: async (row) =>
      void rows.push({
        user_id: row.user_id,
        public_key: JSON.parse(row.public_key) as JsonWebKey,
        key_fingerprint: row.key_fingerprint,
        created_at: new Date(0).toISOString(),
      }),
    replaceIdentityKey: async () => undefined,
    readActiveDevices: async (_, ids) => devices.filter((d) => ids.includes(d.user_id)),
    readDevice: async (user, id) =>
      devices.find((d) => d.user_id === user && d.device_id === id) ?? null,
    writeDeviceSignature: async (_a, _u, id, signingKey, signature) => {
      const d = devices.find((x) => x.device_id === id)!;
      d.signing_key = JSON.parse(signingKey) as JsonWebKey;
      d.identity_signature = signature;
    },
  });
  const writer = createIdentity(sources(vaultOf()));
  await writer.ensureOwn('me');
  await writer.signDevice('a', 'me', 'bench-device', sealing);
  return {
    writer,
    reader: () => createIdentity(sources(vaultOf())),
    // Every signature checked in the page's WebCrypto, as before the native core checked them.
    pageReader: () =>
      createIdentity(
        sources(vaultOf()),
        createSignatureChecker(() => Promise.reject(new Error('checked in the page'))),
      ),
  };
}

/**
 * Reads `count` chat messages and `count` direct messages the way a view
 * does, with the keys held in memory; the vault unlock is timed on its own
 * on a scratch snapshot so the benchmark leaves the device's keys alone.
 */
/** The active account and the signed-in user's id (from the access token). */
async function signedIn(): Promise<{ accountId: string; userId: string }> {
  const accountId = useUiStore.getState().activeAccountId;
  const token = await currentAccessToken();
  const claims = token
    ? (JSON.parse(atob(token.split('.')[1]!.replace(/-/g, '+').replace(/_/g, '/'))) as {
        sub?: string;
      })
    : {};
  const userId = claims.sub;
  if (!accountId || !userId) throw new Error('no signed-in account');
  return { accountId, userId };
}

/** Streams a benchmark question's answer through the bridge; the number of deltas. */
async function streamBenchQuestion(question: string, onText: (text: string) => void) {
  const token = await currentAccessToken();
  let deltas = 0;
  await sendMessageStream(
    {
      apiKey: token ?? '',
      messages: [{ role: 'user', content: question }],
      model: 'claude-sonnet-4-5-20250929',
      maxTokens: 4096,
      provider: 'anthropic',
    },
    (e) => {
      if (e.type !== 'delta') return;
      deltas++;
      onText(e.text);
    },
  );
  return deltas;
}

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

async function benchContentReader(count: number): Promise<ReaderTimes> {
  const privateJwk = await newPrivateKeyJwk();
  const own = publicJwk(privateJwk);
  const privateText = JSON.stringify(privateJwk);
  const others = (await Promise.all([newPrivateKeyJwk(), newPrivateKeyJwk()])).map(publicJwk);
  const wrapped = await seal(newGroupKeyBytes(), own);
  const sources: E2eeSources = {
    readMode: async () => 'full_e2ee',
    readDeviceId: async () => 'bench-device',
    readPrivateKeyJwk: async () => privateText,
    readWrappedKey: async () => wrapped,
    readDeviceKeys: async () => [
      { device_id: 'bench-device', public_key: own, user_id: 'me' },
      { device_id: 'other-1', public_key: others[0]!, user_id: 'me' },
      { device_id: 'other-2', public_key: others[1]!, user_id: 'them' },
    ],
    readComplianceKey: async () => null,
    hasEncryptedHistory: async () => false,
  };
  const identities = await benchIdentity(own);
  const writer = createE2ee(sources);
  const signingWriter = createE2ee(withIdentityChecks(sources, identities.writer, () => 'me'));
  const group: unknown[] = [];
  const dms: unknown[] = [];
  for (let i = 0; i < count; i++) {
    group.push(
      await signingWriter.encryptForChat(`Message ${i}: the figures for Q${i % 4}`, 'a', 'c', 'me'),
    );
    dms.push(await writer.encryptForDirectMessage(`Direct message ${i}`, 'a', 'me', 'them'));
  }
  const time = async (
    reader: ReturnType<typeof createE2ee>,
    items: unknown[],
    chat: string | null,
  ) => {
    const start = performance.now();
    const texts = await Promise.all(items.map((c) => reader.read(c, chat)));
    return { ms: performance.now() - start, ok: texts.every((t) => !t.startsWith('[Encrypted')) };
  };
  const groupReader = createE2ee(sources);
  const g1 = await time(groupReader, group, 'c');
  const g2 = await time(groupReader, group, 'c');
  const dmReader = createE2ee(sources);
  const d1 = await time(dmReader, dms, null);
  const d2 = await time(dmReader, dms, null);

  // Reading with each signature checked, as a thread does, by a reader of its own.
  const signedBy = (identity: Identity) =>
    createE2ee(withIdentityChecks(sources, identity, () => 'them'));
  const timeSigned = async (signedReader: ReturnType<typeof createE2ee>) => {
    const start = performance.now();
    const checks = await Promise.all(
      group.map(async (c) => {
        await signedReader.read(c, 'c');
        return signedReader.checkSender(c, { place: 'c', senderId: 'me', createdAt: null });
      }),
    );
    return { ms: performance.now() - start, ok: checks.every((v) => v === 'signed') };
  };
  const signedReader = signedBy(identities.reader());
  const s1 = await timeSigned(signedReader);
  const s2 = await timeSigned(signedReader);
  const inPage = await timeSigned(signedBy(identities.pageReader()));

  // Renewing the key of a chat of 50 members with 3 devices each.
  const members = Array.from({ length: 50 }, (_, i) => `member-${i}`);
  const memberDevices = await Promise.all(
    members.flatMap((user) =>
      [0, 1, 2].map(async (n) => ({
        device_id: `${user}-${n}`,
        public_key: publicJwk(await newPrivateKeyJwk()),
        user_id: user,
      })),
    ),
  );
  let copiesMade = 0;
  const rotationStore = {
    ...sources,
    readChatKeyHolders: async () => [],
    writeWrappedKeys: async () => undefined,
    readOwnDeviceKey: async () => null,
    registerDeviceKey: async () => undefined,
    touchDeviceKey: async () => undefined,
    writeDeviceId: async () => undefined,
    writePrivateKeyJwk: async () => undefined,
    readDeviceKeys: async () => memberDevices,
    readChatKeyState: async () => ({ version: 0, due: true }),
    readChatMemberIds: async () => members,
    rotateChatKey: async (_chat: string, _from: number, copies: unknown[]) => {
      copiesMade = copies.length;
      return true;
    },
  };
  const rotationStart = performance.now();
  await renewChatKey(rotationStore, 'a', 'bench-chat', 0);
  const rotation = performance.now() - rotationStart;

  const unlockStart = performance.now();
  await vault.load('bench.vault', await vaultPassword());
  await vault.get('bench.vault', 'bench', 'nothing');
  const vaultUnlock = performance.now() - unlockStart;
  await vault.unload('bench.vault');

  return {
    groupFirst: g1.ms,
    groupAgain: g2.ms,
    dmFirst: d1.ms,
    dmAgain: d2.ms,
    vaultUnlock,
    rotation,
    groupSignedFirst: s1.ms,
    groupSignedAgain: s2.ms,
    groupSignedInPage: inPage.ms,
    allRead: g1.ok && g2.ok && d1.ok && d2.ok && s1.ok && s2.ok && inPage.ok && copiesMade === 150,
  };
}

const SAMPLE = `## Release notes

The **outbox** now keeps _every_ message you send while offline:

1. Queued in order
2. Delivered with back-off

| Channel | Retries |
|---|---|
| ai | 5 |
| chat | 0 |

\`\`\`ts
const answer = await stream(request);
\`\`\`

See [the guide](https://brindlecot.example/guide) — and <b>raw tags</b> stay text.`;

function KitPreview() {
  const [tab, setTab] = useState('one');
  const [confirm, setConfirm] = useState(true);
  const rows = [
    { id: '1', when: Date.UTC(2026, 11, 15, 9, 5), event: 'chat.created', size: 1536 },
    { id: '2', when: Date.UTC(2026, 11, 14, 18, 30), event: 'member.invited', size: 5_400_000 },
  ];
  return (
    <div
      data-testid="kit-preview"
      className="fixed inset-0 z-30 overflow-auto bg-bc-surface p-6 text-bc-text"
    >
      <div className="grid grid-cols-2 gap-6">
        <section className="flex flex-col gap-3">
          <div className="flex flex-wrap gap-2">
            <Button>Primary</Button>
            <Button variant="outline">Outline</Button>
            <Button variant="ghost">Ghost</Button>
            <Button variant="danger">Delete</Button>
            <Button variant="danger-outline" size="sm">
              Revoke
            </Button>
            <Button disabled>Disabled</Button>
          </div>
          <div className="flex flex-wrap gap-2">
            <Badge tone="accent">Info</Badge>
            <Badge tone="warning">Warning</Badge>
            <Badge tone="danger">Error</Badge>
            <Badge tone="solid">{formatCount(1234)}</Badge>
            <Badge mono>chat.created</Badge>
          </div>
          <Loading />
          <ErrorBox
            message="Failed to load audit log: permission denied"
            onRetry={() => undefined}
          />
          <Tabs value={tab} onValueChange={setTab}>
            <TabList label="Preview tabs">
              <Tab value="one">Team</Tab>
              <Tab value="two">Gateway</Tab>
            </TabList>
            <TabPanel value="one">
              <div className="p-3">
                <Table
                  label="Audit entries"
                  columns={[
                    { header: 'Time', cell: (r) => formatDateTime(r.when) },
                    { header: 'Event', cell: (r) => <Badge mono>{r.event}</Badge> },
                    { header: 'Size', cell: (r) => formatSize(r.size) },
                  ]}
                  rows={rows}
                  rowKey={(r) => r.id}
                />
              </div>
            </TabPanel>
            <TabPanel value="two">
              <EmptyState title="Nothing here yet">Gateway settings appear here.</EmptyState>
            </TabPanel>
          </Tabs>
        </section>
        <section className="rounded-lg border border-bc-border p-4 text-base">
          <Markdown onOpenLink={openLink} text={SAMPLE} />
        </section>
      </div>
      <ConfirmDialog
        open={confirm}
        onOpenChange={setConfirm}
        title="Delete this team chat and all messages?"
        description="This cannot be undone."
        confirmLabel="Delete"
        destructive
        onConfirm={() => undefined}
      />
    </div>
  );
}

let kit: { root: Root; host: HTMLElement } | null = null;

let attached: QueryClient | null = null;

/** The window's query cache, for the hooks that reach into it. */
export function attachQueries(queries: QueryClient): void {
  attached = queries;
}

export function installDevtools(): void {
  window.__BRINDLECOT_DEV__ = {
    copyWithRetention: (text, seconds) => messageClipboard.copy(text, seconds),
    async seedLocalCopy(partnerId, keep) {
      const { accountId, userId } = await signedIn();
      const conversationId = dmConversationId(userId, partnerId);
      if (!keep) {
        await localCopy.remove({
          account_id: accountId,
          kind: 'dm',
          conversation_id: conversationId,
        });
        return 0;
      }
      const { data, error } = await backend()
        .from('desktop_direct_messages')
        .select('id, sender_id, created_at')
        .or(
          `and(sender_id.eq.${userId},recipient_id.eq.${partnerId}),` +
            `and(sender_id.eq.${partnerId},recipient_id.eq.${userId})`,
        )
        .order('created_at');
      if (error) throw new Error(error.message);
      const start = Date.parse('2026-01-01T00:00:00Z');
      const rows = (data ?? []) as { id: string; sender_id: string; created_at: string }[];
      handOver(
        accountId,
        rows.map((r) => ({
          kind: 'dm' as const,
          conversationId,
          id: r.id,
          senderId: r.sender_id,
          role: null,
          text: `Direct message ${(Date.parse(r.created_at) - start) / 1000}`,
          createdAt: r.created_at,
        })),
      );
      await flushLocalCopy();
      return rows.length;
    },
    forgetReadMessages() {
      attached?.removeQueries({ queryKey: chatKeys.allMessages });
      attached?.removeQueries({ queryKey: messagingKeys.allThreads });
    },
    showKit() {
      if (kit) return;
      const host = document.createElement('div');
      document.body.append(host);
      const root = createRoot(host);
      root.render(
        <TooltipProvider>
          <KitPreview />
        </TooltipProvider>,
      );
      kit = { root, host };
    },
    benchContentReader,
    // The texts of a chat as a view would show them, through the session's
    // backend client and this device's keys.
    async readChatTexts(chatId) {
      const { data, error } = await backend()
        .from('desktop_messages')
        .select('content, created_at')
        .eq('chat_id', chatId)
        .order('created_at');
      if (error) throw new Error(error.message);
      return Promise.all(
        ((data ?? []) as { content: unknown }[]).map((m) => e2ee.read(m.content, chatId)),
      );
    },
    // Content handed over from elsewhere (what a leak of the backend would
    // give a removed member), read with what this device holds.
    readContent: (content, chatId) => e2ee.read(content, chatId),
    // What an owner does in the administration view: a compliance key
    // (its private half in a file nobody keeps here), then mode 3.
    async enterComplianceMode(accountId) {
      await provisionComplianceKey(accountId, 'a journey passphrase');
      await vouchForComplianceKey(accountId);
      const { error } = await backend().rpc('set_desktop_encryption_mode', {
        p_account_id: accountId,
        p_mode: 'compliance_e2ee',
      });
      if (error) throw new Error(error.message);
    },
    async openComplianceKeyFile(text, passphrase) {
      return keyFingerprint(await readKeyFile(parseKeyFile(text), passphrase));
    },
    // The contents as the backend holds them (what a journey checks is sealed).
    async storedContents(table, match) {
      const { data, error } = await backend().from(table).select('content').match(match);
      if (error) throw new Error(error.message);
      return ((data ?? []) as { content: unknown }[]).map((r) => r.content);
    },
    // A chat of `count` messages, questions and Markdown answers in turn.
    // Messages `from`…`from + count - 1` of a chat titled "Seeded", questions
    // and Markdown answers in turn; a new chat when none is given.
    async seedChat(count, chatId, from = 0) {
      const { accountId, userId } = await signedIn();
      if (!chatId) {
        const { data, error } = await backend()
          .from('desktop_chats')
          .insert({ account_id: accountId, owner_id: userId, title: 'Seeded' })
          .select('id')
          .single();
        if (error) throw new Error(error.message);
        chatId = (data as { id: string }).id;
      }
      const start = Date.parse('2026-01-01T00:00:00Z');
      for (let i = 0; i < count; i += 500) {
        const rows = Array.from({ length: Math.min(500, count - i) }, (_, k) => {
          const n = from + i + k;
          const user = n % 2 === 0;
          return {
            chat_id: chatId,
            sender_id: user ? userId : null,
            role: user ? 'user' : 'assistant',
            content: {
              plaintext: user
                ? `Question ${n}: how do the figures for Q${n % 4} compare?`
                : `Answer ${n}. The figures **rose** in Q${n % 4}:\n\n- revenue up ${n % 9}%\n- costs flat\n\n| Item | Value |\n|---|---|\n| A | ${n} |`,
            },
            created_at: new Date(start + n * 1000).toISOString(),
          };
        });
        const inserted = await backend().from('desktop_messages').insert(rows);
        if (inserted.error) throw new Error(inserted.error.message);
      }
      return chatId;
    },
    // Direct messages `from`…`from + count - 1` to `partnerId` ("Direct
    // message {n}"), in the account's encryption form. Fails until this
    // device is registered.
    async seedDirectMessages(partnerId, count, from = 0) {
      const { accountId, userId } = await signedIn();
      const start = Date.parse('2026-01-01T00:00:00Z');
      const rows = [];
      for (let n = from; n < from + count; n++) {
        const content = await e2ee.encryptForDirectMessage(
          `Direct message ${n}`,
          accountId,
          userId,
          partnerId,
        );
        if (
          !('plaintext' in content) &&
          !Object.keys(content).includes((await desktopSources.readDeviceId()) ?? '')
        )
          throw new Error('this device is not registered for the account yet');
        rows.push({
          sender_id: userId,
          recipient_id: partnerId,
          content,
          created_at: new Date(start + n * 1000).toISOString(),
        });
      }
      for (let i = 0; i < rows.length; i += 100) {
        const inserted = await backend()
          .from('desktop_direct_messages')
          .insert(rows.slice(i, i + 100));
        if (inserted.error) throw new Error(inserted.error.message);
      }
    },
    // Opens the direct-message thread with `partnerId` (from another view)
    // and times it until its newest message reads `lastText`; with
    // `dropKeys`, the session's keys, read texts and open vault go first
    // (the first open of a session, which unlocks the vault again).
    async timeThreadOpen(partnerId, lastText, dropKeys) {
      navigate('ai-chat');
      await nextFrame();
      if (dropKeys) forgetKeys();
      const begin = performance.now();
      navigate('team-chat', { dmPartnerId: partnerId });
      for (;;) {
        const now = await nextFrame();
        const bubbles = document.querySelectorAll('[data-testid="thread"] [data-bubble]');
        if (bubbles[bubbles.length - 1]?.textContent === lastText) return now - begin;
        if (now - begin > 20_000) throw new Error('the thread never showed its newest message');
      }
    },
    async benchPlainStream(question) {
      document.querySelector('[data-bench-plain]')?.remove();
      const box = document.createElement('div');
      box.dataset.benchPlain = '';
      box.style.cssText =
        'position:fixed;inset:48px 0 0 260px;overflow-y:auto;padding:16px 24px;z-index:99;' +
        'background:#fff;font:13px/1.6 sans-serif';
      document.body.appendChild(box);
      let paragraph = box.appendChild(document.createElement('p'));
      let arrived = '';
      let drawing = false;
      const draw = () => {
        drawing = false;
        const [first, ...rest] = arrived.split('\n\n');
        arrived = '';
        paragraph.append(first ?? '');
        for (const text of rest) {
          paragraph = box.appendChild(document.createElement('p'));
          paragraph.append(text);
        }
        box.scrollTop = box.scrollHeight;
      };
      const deltas = await streamBenchQuestion(question, (text) => {
        arrived += text;
        if (!drawing) {
          drawing = true;
          requestAnimationFrame(draw);
        }
      });
      return { deltas };
    },
    benchPlainDone() {
      document.querySelector('[data-bench-plain]')?.remove();
    },
    // The same stream the chat view reads, through the bridge with no view.
    async benchBareStream(question) {
      const begin = performance.now();
      const deltas = await streamBenchQuestion(question, () => undefined);
      return { ms: performance.now() - begin, deltas };
    },
    openChat: (chatId) => navigate('ai-chat', { chatId }),
    accessToken: () => currentAccessToken(),
    async devicePrivateKeyPart() {
      const jwk = await desktopLocalKeys.readPrivateKeyJwk();
      return jwk ? ((JSON.parse(jwk) as JsonWebKey).d ?? null) : null;
    },
    hideKit() {
      kit?.root.unmount();
      kit?.host.remove();
      kit = null;
    },
  };
}
