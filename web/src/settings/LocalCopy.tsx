// What this device keeps of the messages read: all of them, the last 90
// days, or nothing (search is then the server's only).

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import {
  localCopyKeys,
  retentionQuery,
  setRetention,
  type LocalRetention,
} from '../data/localCopy';
import { errorText } from '../lib/errors';
import { Select } from '../ui/Field';
import { t } from '../ui/i18n';

const CHOICES: { value: LocalRetention; label: string }[] = [
  { value: 'all', label: 'settings.keepAll' },
  { value: '90_days', label: 'settings.keep90Days' },
  { value: 'none', label: 'settings.keepNothing' },
];

export function LocalCopySection() {
  const queries = useQueryClient();
  const current = useQuery(retentionQuery());
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const change = async (value: LocalRetention) => {
    setSaving(true);
    setStatus(null);
    try {
      queries.setQueryData(localCopyKeys.retention, await setRetention(value));
      // What was read from the copy before may be gone now.
      await queries.invalidateQueries({ queryKey: localCopyKeys.all });
      setStatus({ ok: true, text: t('settings.keepSaved') });
    } catch (e) {
      setStatus({ ok: false, text: t('settings.keepFailed', { reason: errorText(e) }) });
    } finally {
      setSaving(false);
    }
  };
  const value = current.data ?? 'all';
  return (
    <div className="flex flex-col items-start gap-2">
      <label className="flex items-center gap-3 text-base">
        <span>{t('settings.keepMessages')}</span>
        <Select
          fieldSize="sm"
          value={value}
          disabled={saving || !current.data}
          onChange={(e) => void change(e.target.value as LocalRetention)}
        >
          {CHOICES.map((c) => (
            <option key={c.value} value={c.value}>
              {t(c.label)}
            </option>
          ))}
        </Select>
      </label>
      <p className="text-sm text-bc-text-muted">
        {t(value === 'none' ? 'settings.keepNothingHint' : 'settings.keepHint')}
      </p>
      {status && (
        <p
          role={status.ok ? 'status' : 'alert'}
          className={`text-sm ${status.ok ? 'text-bc-text-muted' : 'text-bc-danger'}`}
        >
          {status.text}
        </p>
      )}
    </div>
  );
}
