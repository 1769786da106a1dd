// Opening a link of rendered text in the system browser (or mail client).

import { openUrl } from '../bridge/desktop';
import { logFailure } from './errors';

export function openLink(href: string): void {
  openUrl(href).catch(logFailure('[shell] Opening a link failed'));
}
