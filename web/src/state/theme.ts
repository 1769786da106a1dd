// Theme mode: stored in local storage, applied as a class on the root
// element before the first screen, followed live while in "auto".

export type ThemeMode = 'light' | 'dark' | 'high-contrast' | 'auto';
export const THEME_KEY = 'brindlecot-theme';
const MODES: readonly ThemeMode[] = ['light', 'dark', 'high-contrast', 'auto'];

export function readThemeMode(storage: Pick<Storage, 'getItem'> = localStorage): ThemeMode {
  try {
    const v = storage.getItem(THEME_KEY);
    return MODES.includes(v as ThemeMode) ? (v as ThemeMode) : 'auto';
  } catch {
    return 'auto';
  }
}

const darkQuery = () => window.matchMedia?.('(prefers-color-scheme: dark)');

export function effectiveTheme(mode: ThemeMode): 'light' | 'dark' | 'high-contrast' {
  if (mode !== 'auto') return mode;
  return darkQuery()?.matches ? 'dark' : 'light';
}

export function applyTheme(mode: ThemeMode, root: HTMLElement = document.documentElement): void {
  root.classList.remove('dark', 'high-contrast');
  const theme = effectiveTheme(mode);
  if (theme !== 'light') root.classList.add(theme);
}

let current: ThemeMode = 'auto';
let watched: MediaQueryList | undefined;

/** Applies the stored mode and re-applies "auto" when the system's scheme changes. */
export function initTheme(): void {
  current = readThemeMode();
  applyTheme(current);
  const query = darkQuery();
  if (!query || query === watched) return;
  watched = query;
  query.addEventListener?.('change', () => {
    if (current === 'auto') applyTheme('auto');
  });
}

/** The settings view's change: stores the mode and applies it. */
export function setThemeMode(mode: ThemeMode): void {
  current = mode;
  try {
    localStorage.setItem(THEME_KEY, mode);
  } catch {
    // the mode still applies for this run
  }
  applyTheme(mode);
}

export function themeMode(): ThemeMode {
  return current;
}
