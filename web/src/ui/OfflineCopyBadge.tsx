// Said over a conversation shown from the copy kept on this device because
// the server cannot be reached.

import { Badge } from './Badge';
import { t } from './i18n';

export function OfflineCopyBadge() {
  return (
    <span title={t('common.offlineCopyHint')} className="shrink-0" data-testid="offline-copy">
      <Badge tone="warning">{t('common.offlineCopy')}</Badge>
    </span>
  );
}
