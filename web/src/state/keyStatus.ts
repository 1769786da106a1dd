// Whether this device's encryption keys could be opened: a keychain that
// cannot be read is said in the frame with a retry (nothing is created in
// its place). And whether the device waits to be linked to the user's
// security key (with the code the user types on another device).

import { create } from 'zustand';

interface KeyStatus {
  /** Why the keys cannot be opened now, or null. */
  problem: string | null;
  /** Bumped by "Retry": provisioning runs again. */
  attempt: number;
  /** The code to type on another device while this one waits to be linked, or null. */
  linkCode: string | null;
  /** The security key was just made here: its recovery file is offered. */
  recoveryOffer: boolean;
  /** Bumped when a chat key copy arrives: encrypted texts shown as placeholders are read again. */
  keysArrived: number;
  keyArrived(): void;
  report(problem: string | null): void;
  retry(): void;
  setLinkCode(code: string | null): void;
  setRecoveryOffer(offer: boolean): void;
}

export const useKeyStatus = create<KeyStatus>()((set) => ({
  problem: null,
  attempt: 0,
  linkCode: null,
  recoveryOffer: false,
  keysArrived: 0,
  keyArrived: () => set((s) => ({ keysArrived: s.keysArrived + 1 })),
  report: (problem) => set({ problem }),
  setLinkCode: (linkCode) => set({ linkCode }),
  setRecoveryOffer: (recoveryOffer) => set({ recoveryOffer }),
  retry: () => set((s) => ({ problem: null, attempt: s.attempt + 1 })),
}));
