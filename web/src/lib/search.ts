// Search as the user types: the query settles for a moment before it is sent, and
// only the reply to the latest query is shown (an older, slower reply must never
// overwrite a newer one).

import { writable, type Readable } from 'svelte/store';
import { search as searchApi } from './music';
import type { Album, Artist, Track } from './types';

export const DEBOUNCE_MS = 250;
export const LIMIT = 200;

export interface SearchState {
  /** The query the results belong to (or are being fetched for). */
  query: string;
  loading: boolean;
  error: string;
  tracks: Track[];
  artists: Artist[];
  albums: Album[];
  total: number;
}

const EMPTY: SearchState = { query: '', loading: false, error: '', tracks: [], artists: [], albums: [], total: 0 };

export interface SearchStore extends Readable<SearchState> {
  /** Asks for a query; sent after the pause unless another one follows. */
  set(text: string): void;
  /** Sends the current query again at once (after an error). */
  retry(): void;
}

export function createSearch(delay = DEBOUNCE_MS, limit = LIMIT): SearchStore {
  const store = writable<SearchState>({ ...EMPTY });
  let timer: ReturnType<typeof setTimeout> | null = null;
  let latest = 0;
  let wanted = '';

  function run(text: string): void {
    const ticket = ++latest;
    searchApi(text, limit).then(
      (result) => {
        if (ticket === latest) store.set({ query: text, loading: false, error: '', ...result });
      },
      (error: unknown) => {
        if (ticket !== latest) return;
        const message = error instanceof Error ? error.message : String(error);
        store.update((now) => ({ ...now, query: text, loading: false, error: message }));
      },
    );
  }

  function set(text: string): void {
    const clean = text.trim();
    if (clean && clean === wanted) return; // the same words again (a screen came back): keep what is there
    if (timer) clearTimeout(timer);
    timer = null;
    wanted = clean;
    if (!clean) {
      latest++; // whatever is on its way is stale now
      store.set({ ...EMPTY });
      return;
    }
    // Keep the previous results on screen while loading, so the page does not jump.
    store.update((now) => ({ ...now, query: clean, loading: true, error: '' }));
    timer = setTimeout(() => {
      timer = null;
      run(clean);
    }, delay);
  }

  function retry(): void {
    if (!wanted) return;
    if (timer) clearTimeout(timer);
    timer = null;
    store.update((now) => ({ ...now, loading: true, error: '' }));
    run(wanted);
  }

  return { subscribe: store.subscribe, set, retry };
}

/** The app's one search, fed by the search field. */
export const results = createSearch();
