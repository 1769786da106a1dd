// Mutes a conversation: no desktop notification and no side-bar dot for it.

import { Bell, BellOff } from 'lucide-react';

import { useUiStore } from '../state/uiStore';
import { IconButton } from '../ui/Button';
import { t } from '../ui/i18n';

export function MuteToggle({ conversation }: { conversation: string }) {
  const muted = useUiStore((s) => s.muted.has(conversation));
  return (
    <IconButton
      icon={muted ? BellOff : Bell}
      label={muted ? t('messaging.unmute') : t('messaging.mute')}
      aria-pressed={muted}
      onClick={() => useUiStore.getState().toggleMute(conversation)}
    />
  );
}
