// How recognition's global shortcut and the tray stand on this desktop
// ("desktop.shortcut"), and registering the shortcut with GNOME where the player
// cannot bind it itself ("desktop.registerShortcut").

import { call } from './bridge';

export interface ShortcutState {
  /** The keys that start recognition, only when they really do ("Ctrl+Alt+S"); null: none. */
  keys: string | null;
  /** The player's own hot key holds Ctrl+Alt+S. */
  grabbed: boolean;
  /** GNOME's custom keybindings can take Ctrl+Alt+S. */
  canRegister: boolean;
  /** What a system shortcut runs. */
  command: string;
  /** A tray host shows the player's item. */
  tray: boolean;
}

export const COMMAND = 'lumitone lumitone://listen';

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The native reply as a state; anything malformed reads as "nothing bound, no tray". */
export function readShortcut(value: unknown): ShortcutState {
  const v = isObject(value) ? value : {};
  return {
    keys: typeof v.keys === 'string' && v.keys ? v.keys : null,
    grabbed: v.grabbed === true,
    canRegister: v.canRegister === true,
    command: typeof v.command === 'string' && v.command ? v.command : COMMAND,
    tray: v.tray === true,
  };
}

/** The state now; null when the native side cannot tell (an older player, a failure). */
export async function loadShortcut(): Promise<ShortcutState | null> {
  try {
    return readShortcut(await call('desktop.shortcut'));
  } catch {
    return null;
  }
}

/** Adds Ctrl+Alt+S to GNOME's keybindings; rejects with the text to show. */
export async function registerShortcut(): Promise<ShortcutState> {
  try {
    return readShortcut(await call('desktop.registerShortcut'));
  } catch (error) {
    throw new Error(error instanceof Error ? error.message : String(error));
  }
}
