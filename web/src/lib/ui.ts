// Page-wide interface state: the open overlay and the search field.

import { writable } from 'svelte/store';

/** At most one overlay at a time; Escape closes it. */
export type Overlay = null | { kind: 'listen' } | { kind: 'add-to-playlist'; tracks: import('./types').Track[] };

export const overlay = writable<Overlay>(null);
export const query = writable('');

/** Set by the search field so "/" can focus it from anywhere. */
export let focusSearch: () => void = () => {};
export function setFocusSearch(fn: () => void): void {
  focusSearch = fn;
}
