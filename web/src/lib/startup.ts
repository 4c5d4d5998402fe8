// What the first screen needs from the native side. Asked for before the interface
// is mounted, so the round trips run while the page builds itself instead of after
// it; the app waits on the same answers.
import * as library from './library';
import * as player from './player';
import * as offline from './offline';

let loaded: Promise<void> | null = null;

/** Starts loading the stores once; every later call gets the same promise. */
export function loadStores(): Promise<void> {
  loaded ??= Promise.all([library.load(), player.start(), offline.start()]).then(() => undefined);
  return loaded;
}
