// The banner that offers a newer version the account's policy allows, with
// its release notes to unfold: "Download & restart" downloads, verifies and
// installs it with a progress bar and a Cancel, then restarts into it. A
// failed download says why and leaves the banner for another try.

import { useState } from 'react';

import { restartApp, updater, type DownloadProgress, type Update } from '../bridge/desktop';
import { openLink } from '../lib/links';
import { Markdown } from '../ui/Markdown';
import { errorText, logFailure } from '../lib/errors';
import { formatSize } from '../lib/format';
import { Button } from '../ui/Button';
import { t } from '../ui/i18n';

type Phase =
  | { kind: 'offered' }
  | { kind: 'downloading'; progress: DownloadProgress | null }
  | { kind: 'failed'; message: string };

const CANCELLED = 'the update download was cancelled';

export function UpdateBanner({
  update,
  install: installRelease,
}: {
  update: Update;
  /** Installs this release (only it: the account's policy allows it). */
  install(onProgress: (p: DownloadProgress) => void): Promise<Update | null>;
}) {
  const [phase, setPhase] = useState<Phase>({ kind: 'offered' });
  const [notesOpen, setNotesOpen] = useState(false);

  const install = async () => {
    setPhase({ kind: 'downloading', progress: null });
    try {
      const installed = await installRelease((progress) =>
        setPhase({ kind: 'downloading', progress }),
      );
      if (installed) await restartApp();
      else setPhase({ kind: 'failed', message: 'The update is no longer offered.' });
    } catch (e) {
      const message = errorText(e);
      setPhase(message === CANCELLED ? { kind: 'offered' } : { kind: 'failed', message });
    }
  };

  const progress = phase.kind === 'downloading' ? phase.progress : null;
  const fraction = progress && progress.total > 0 ? progress.received / progress.total : null;
  const notes = update.body.trim();
  return (
    <div role="status" className="flex flex-col bg-bc-accent-light text-base">
      <div className="flex items-center gap-3 px-4 py-2">
        <span className="flex-1">
          {t('shell.updateAvailableVersion', { version: update.version })}
          {notes && (
            <Button
              variant="row"
              size="none"
              aria-expanded={notesOpen}
              onClick={() => setNotesOpen((o) => !o)}
              className="ml-2 text-sm underline"
            >
              {notesOpen ? t('shell.hideReleaseNotes') : t('shell.whatsNew')}
            </Button>
          )}
          {phase.kind === 'failed' && (
            <span className="ml-2 text-bc-danger">
              {t('shell.downloadFailed', { reason: phase.message })}
            </span>
          )}
        </span>
        {phase.kind === 'downloading' ? (
          <>
            <div
              role="progressbar"
              aria-label={t('shell.updateDownload')}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={fraction === null ? undefined : Math.round(fraction * 100)}
              className="h-1.5 w-40 overflow-hidden rounded-full bg-bc-surface"
            >
              <div
                className={`h-full bg-bc-accent ${fraction === null ? 'w-1/3 animate-pulse' : ''}`}
                style={fraction === null ? undefined : { width: `${fraction * 100}%` }}
              />
            </div>
            <span className="w-36 text-sm text-bc-text-muted tabular-nums">
              {progress
                ? `${formatSize(progress.received)}${progress.total ? ` of ${formatSize(progress.total)}` : ''}`
                : 'Starting…'}
            </span>
            <Button
              variant="row"
              size="none"
              onClick={() =>
                void updater.cancel().catch(logFailure('[updates] Cancelling the download failed'))
              }
              className="text-sm underline"
            >
              {t('common.cancel')}
            </Button>
          </>
        ) : (
          <Button
            variant="row"
            size="none"
            onClick={() => void install()}
            className="rounded bg-bc-accent px-3 py-1 text-sm text-bc-accent-fg hover:bg-bc-accent-hover"
          >
            {t('shell.downloadRestart')}
          </Button>
        )}
      </div>
      {notes && notesOpen && (
        <div
          data-release-notes=""
          className="max-h-48 overflow-y-auto border-t border-bc-border px-4 py-2 text-sm"
        >
          <Markdown text={notes} onOpenLink={openLink} />
        </div>
      )}
    </div>
  );
}
