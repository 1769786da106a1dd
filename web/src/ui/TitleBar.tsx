// The title bar the client draws itself (the window has no decorations):
// the whole bar moves the window; its three buttons minimise, maximise and
// close (which hides the window into the tray).

import type { MouseEvent } from 'react';

import { Logo } from './Logo';
import { t } from './i18n';

const ignore = () => undefined;

/** What the bar asks of the window; each may fail (the bar ignores it). */
export interface WindowActions {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  startDragging(): Promise<unknown>;
}

/** `controls` false leaves the three button places blank (the sign-in screen). */
export function TitleBar({
  window: appWindow,
  controls = true,
}: {
  window: WindowActions;
  controls?: boolean;
}) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    if (e.detail === 2) appWindow.toggleMaximize().catch(ignore);
    else appWindow.startDragging().catch(ignore);
  };
  const button =
    'flex h-9 w-9 items-center justify-center text-base text-bc-titlebar-text hover:bg-bc-surface-hover';
  return (
    <header
      data-drag-region
      onMouseDown={onMouseDown}
      className="flex h-9 shrink-0 select-none items-center border-b border-bc-titlebar-border bg-bc-titlebar"
    >
      <div className="flex flex-1 items-center gap-2 pl-3">
        <Logo size={14} />
        <span className="text-sm text-bc-titlebar-text">{t('app.name')}</span>
      </div>
      {!controls && <div className="w-[108px]" />}
      {controls && (
        <>
          <button
            type="button"
            aria-label="Minimise"
            className={button}
            onClick={() => void appWindow.minimize().catch(ignore)}
          >
            —
          </button>
          <button
            type="button"
            aria-label="Maximise"
            className={button}
            onClick={() => void appWindow.toggleMaximize().catch(ignore)}
          >
            □
          </button>
          <button
            type="button"
            aria-label="Close"
            className={`${button} hover:!bg-[#e81123] hover:!text-white`}
            onClick={() => void appWindow.close().catch(ignore)}
          >
            ✕
          </button>
        </>
      )}
    </header>
  );
}
