// The process-wide encryption service of the signed-in session.

import { createE2ee } from './e2ee';
import { desktopSources } from './sources';

export * from './e2ee';
export { SEAL_LABEL, type SealedBox } from './seal';

export const e2ee = createE2ee(desktopSources);
