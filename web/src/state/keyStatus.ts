// Whether this device's encryption keys could be opened: a keychain that
// cannot be read is said in the frame with a retry (nothing is created in
// its place).

import { create } from 'zustand';

interface KeyStatus {
  /** Why the keys cannot be opened now, or null. */
  problem: string | null;
  /** Bumped by "Retry": provisioning runs again. */
  attempt: number;
  report(problem: string | null): void;
  retry(): void;
}

export const useKeyStatus = create<KeyStatus>()((set) => ({
  problem: null,
  attempt: 0,
  report: (problem) => set({ problem }),
  retry: () => set((s) => ({ problem: null, attempt: s.attempt + 1 })),
}));
