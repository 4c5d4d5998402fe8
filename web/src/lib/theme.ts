// Light, dark or the desktop's choice. The window's own appearance follows
// ("app.theme"), and that also drives the page's prefers-color-scheme, so the
// desktop's choice is read once, before the page ever sets it.

import { call } from './bridge';
import type { Theme } from './library';

let systemDark: boolean | null = null;

function desktopPrefersDark(): boolean {
  if (systemDark === null)
    systemDark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  return systemDark;
}

export function isDark(theme: Theme): boolean {
  return theme === 'dark' || (theme === 'system' && desktopPrefersDark());
}

/** Paints the page and tells the window. */
let applied: boolean | null = null;

export function applyTheme(theme: Theme): void {
  const dark = isDark(theme);
  if (dark === applied) return;
  applied = dark;
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  call('app.theme', { dark }).catch(() => {});
}

// Read now, at module load, before any "app.theme" call can change it.
if (typeof window !== 'undefined') desktopPrefersDark();
