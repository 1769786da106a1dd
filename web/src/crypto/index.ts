// The process-wide encryption service of the signed-in session.

import { osInfo } from '../bridge/desktop';
import { createE2ee } from './e2ee';
import { createIdentity, withIdentityChecks, type OwnIdentity } from './identity';
import { provisionDevice, renewChatKey, shareChatKey, type Provisioned } from './provision';
import { backend } from '../backend/client';
import {
  chatsWithHeldKeys,
  closeVault,
  desktopLocalKeys,
  desktopSources,
  identitySources,
  keyOwnTeamChats,
  linkSources,
} from './sources';
import { approveLink, collectLink, requestLink, type PendingLink } from './link';
import { useKeyStatus } from '../state/keyStatus';
import { files, log } from '../bridge/desktop';
import {
  parseRecoveryFile,
  readRecoveryFile,
  recoveryFileName,
  writeRecoveryFile,
} from './recovery';
import { errorText } from '../lib/errors';

export * from './e2ee';
export {
  IDENTITY_CHANGED,
  IdentityChangedError,
  type OwnIdentity,
  type SenderCheck,
} from './identity';
export { isSealedBox, SEAL_LABEL, type SealedBox } from '@brindlecot/seal';

/** People's identity keys and the trust this device puts in them. */
export const identity = createIdentity(identitySources(backend, desktopLocalKeys));

// The signed-in user: trust pins are theirs, and what they send is signed.
let sessionUser: string | null = null;

/** Sets the signed-in user (at provisioning; cleared by `forgetKeys`). */
export function setSessionUser(userId: string | null): void {
  sessionUser = userId;
}

// The user of the backend's session when provisioning has not named one yet
// (keys were just dropped); never another user's pins.
const signedInUser = async () => {
  if (sessionUser) return sessionUser;
  const { data } = await backend().auth.getSession();
  const id = data.session?.user.id;
  if (!id) throw new Error('Not signed in');
  return id;
};

// The device's sources with identities checked: only devices signed by
// their owner's trusted identity key are sealed to, and messages are
// signed and checked.
const sessionSources = withIdentityChecks(desktopSources, identity, signedInUser);
// A chat whose key is due (someone left) gets its next version from the next sender.
sessionSources.renewChatKey = (accountId, chatId, from) =>
  renewChatKey(sessionSources, accountId, chatId, from);

export const e2ee = createE2ee(sessionSources);
// A key accepted, a person verified, keys read again: verdicts are made anew.
identity.subscribe(() => e2ee.forgetSenders());

let provisioning: Promise<unknown> = Promise.resolve();

/**
 * Registers this device for the account (creating its key pair on the
 * first sign-in). Run in the background after each sign-in and switch.
 */
export function provisionThisDevice(
  accountId: string,
  userId: string,
): Promise<Provisioned & { identity: OwnIdentity }> {
  // One at a time: two accounts provisioned at once on a first sign-in
  // would each make a key pair and an id, and leave the store with one
  // account's id and the other's key.
  const run = provisioning.then(async () => {
    const platform = await osInfo()
      .then((os) => os.platform)
      .catch(() => 'linux');
    setSessionUser(userId);
    const result = await provisionDevice(desktopSources, accountId, userId, platform);
    // A replaced key invalidates what the reader holds.
    if (result.registration === 'replaced') e2ee.forget();
    const own = await identity.ensureOwn(userId);
    const shared = await desktopSources.readDeviceId();
    const jwk = await desktopSources.readPrivateKeyJwk(
      result.deviceId === shared ? undefined : result.deviceId,
    );
    if (jwk) {
      await identity.signDevice(accountId, userId, result.deviceId, JSON.parse(jwk) as JsonWebKey);
    }
    if (own === 'unlinked') waitForLink(userId);
    // A key made here exists nowhere else: its recovery file is offered.
    if (own === 'created') useKeyStatus.getState().setRecoveryOffer(true);
    return { ...result, identity: own };
  });
  provisioning = run.catch(() => undefined);
  return run;
}

/** Gives every valid device of the members a copy of the chat's key (creating it for a new chat). */
export function shareChatKeyWithMembers(accountId: string, chatId: string, memberIds: string[]) {
  return shareChatKey(sessionSources, accountId, chatId, memberIds);
}

const links = linkSources(backend);
let linking: {
  userId: string;
  pending: PendingLink;
  timer: ReturnType<typeof setInterval>;
} | null = null;
const LINK_POLL_MS = 2000;

function stopLinking() {
  if (linking) clearInterval(linking.timer);
  linking = null;
  useKeyStatus.getState().setLinkCode(null);
}

/**
 * This device waits for the user's identity key: it shows the code of its
 * link request, and once another device of the user answered, keeps the
 * key, signs itself and shares what it holds.
 */
function waitForLink(userId: string) {
  if (linking?.userId === userId) return;
  stopLinking();
  void requestLink(links).then(
    (pending) => {
      if (sessionUser !== userId) return;
      let busy = false;
      const timer = setInterval(() => {
        if (busy) return;
        busy = true;
        collectLink(links, pending)
          .then(async (jwk) => {
            if (!jwk || linking?.pending !== pending) return;
            await identity.adoptOwn(userId, jwk);
            stopLinking();
            log('info', '[e2ee] This device is linked to the security key');
            // Signed now: provisioning again signs the device and shares.
            useKeyStatus.getState().retry();
          })
          .catch((e: unknown) => log('warn', `[e2ee] Linking failed: ${errorText(e)}`))
          .finally(() => (busy = false));
      }, LINK_POLL_MS);
      linking = { userId, pending, timer };
      useKeyStatus.getState().setLinkCode(pending.code);
    },
    (e: unknown) => log('warn', `[e2ee] Could not ask to link this device: ${errorText(e)}`),
  );
}

/** On a device with the security key: hands it to the new device that shows `code`. */
export async function approveDeviceLink(code: string): Promise<void> {
  const me = await signedInUser();
  const jwk = await identity.ownPrivateJwk(me);
  if (!jwk)
    throw new Error('This device does not hold your security key, so it cannot link others.');
  await approveLink(links, code, jwk);
}

/**
 * Starts over with a new security key on this device (none of the user's
 * devices is at hand to link it); then signs the device and shares again.
 */
export async function resetSecurityKey(): Promise<void> {
  await identity.resetOwn(await signedInUser());
  stopLinking();
  useKeyStatus.getState().retry();
}

/**
 * Saves the user's security key as a recovery file under `passphrase`
 * (the desktop's save dialog). Resolves to where it went, or null when
 * the user cancelled.
 */
export async function saveRecoveryFile(passphrase: string): Promise<string | null> {
  const me = await signedInUser();
  const jwk = await identity.ownPrivateJwk(me);
  if (!jwk) throw new Error('This device does not hold your security key.');
  const file = await writeRecoveryFile(jwk, me, passphrase);
  const saved = await files.saveText(recoveryFileName(file), JSON.stringify(file, null, 2));
  if (!saved.saved) return null;
  useKeyStatus.getState().setRecoveryOffer(false);
  return saved.path ?? '';
}

/** Restores the user's security key on this device from a recovery file's text. */
export async function restoreFromRecoveryFile(text: string, passphrase: string): Promise<void> {
  const me = await signedInUser();
  const jwk = await readRecoveryFile(parseRecoveryFile(text), me, passphrase);
  await identity.adoptOwn(me, jwk);
  stopLinking();
  useKeyStatus.getState().retry();
}

/** Signs the account's compliance key as its owner (after recording it); a device without the security key signs nothing. */
export async function vouchForComplianceKey(accountId: string): Promise<void> {
  await identity.signComplianceKey(await signedInUser(), accountId);
}

/** Drops every key of the session: in memory and the loaded vault. */
export function forgetKeys(): void {
  stopLinking();
  e2ee.forget();
  identity.forget();
  sessionUser = null;
  closeVault();
}

/**
 * Shares the key of every chat this device holds with member devices that
 * lack one (after a sign-in, and whenever a device registers). Returns the
 * number of copies written.
 */
export async function shareHeldChatKeys(accountId: string, userId?: string): Promise<number> {
  const deviceId = await desktopSources.readDeviceId(accountId);
  if (!deviceId) return 0;
  let written = 0;
  // After a switch to an encrypted mode, the owner's client keys the team chats.
  if (userId && (await e2ee.mode(accountId)) !== 'rls_only') {
    written += await keyOwnTeamChats(backend(), sessionSources, accountId, userId);
  }
  for (const { chatId, memberIds } of await chatsWithHeldKeys(backend(), deviceId)) {
    written += await shareChatKey(sessionSources, accountId, chatId, memberIds);
  }
  return written;
}
