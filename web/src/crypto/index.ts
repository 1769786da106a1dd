// The process-wide encryption service of the signed-in session.

import { osInfo } from '../bridge/desktop';
import { createE2ee } from './e2ee';
import { provisionDevice, shareChatKey, type Provisioned } from './provision';
import { backend } from '../backend/client';
import { chatsWithHeldKeys, closeVault, desktopSources, keyOwnTeamChats } from './sources';

export * from './e2ee';
export { isSealedBox, SEAL_LABEL, type SealedBox } from '@brindlecot/seal';

export const e2ee = createE2ee(desktopSources);

let provisioning: Promise<unknown> = Promise.resolve();

/**
 * Registers this device for the account (creating its key pair on the
 * first sign-in). Run in the background after each sign-in and switch.
 */
export function provisionThisDevice(accountId: string, userId: string): Promise<Provisioned> {
  // One at a time: two accounts provisioned at once on a first sign-in
  // would each make a key pair and an id, and leave the store with one
  // account's id and the other's key.
  const run = provisioning.then(async () => {
    const platform = await osInfo()
      .then((os) => os.platform)
      .catch(() => 'linux');
    const result = await provisionDevice(desktopSources, accountId, userId, platform);
    // A replaced key invalidates what the reader holds.
    if (result.registration === 'replaced') e2ee.forget();
    return result;
  });
  provisioning = run.catch(() => undefined);
  return run;
}

/** Gives every valid device of the members a copy of the chat's key (creating it for a new chat). */
export function shareChatKeyWithMembers(accountId: string, chatId: string, memberIds: string[]) {
  return shareChatKey(desktopSources, accountId, chatId, memberIds);
}

/** Drops every key of the session: in memory and the loaded vault. */
export function forgetKeys(): void {
  e2ee.forget();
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
    written += await keyOwnTeamChats(backend(), desktopSources, accountId, userId);
  }
  for (const { chatId, memberIds } of await chatsWithHeldKeys(backend(), deviceId)) {
    written += await shareChatKey(desktopSources, accountId, chatId, memberIds);
  }
  return written;
}
