// The whole collection as the music module serves it (/api/library/...): tracks,
// artists, albums and genres in pages, sorted and filtered by the module, and the
// folder tree. A view holds a sparse list of the size the module reports and asks
// for the pages the screen is about to show; a reply for an older query, sort or
// filter is dropped, so what is shown always belongs to what was asked last.

import { get, writable, type Readable } from 'svelte/store';
import { api } from './music';
import { isTrack, type Album, type Artist, type Genre, type Track } from './types';

export type Order = 'asc' | 'desc';
export type TrackSort = 'title' | 'artist' | 'album' | 'year' | 'duration' | 'added' | 'plays';
export type ArtistSort = 'name' | 'tracks' | 'added';
export type AlbumSort = 'title' | 'artist' | 'year' | 'added';

/** The order a column takes on its first click: newest and most played first, the rest A to Z. */
export function firstOrder(sort: string): Order {
  return sort === 'added' || sort === 'plays' || sort === 'tracks' ? 'desc' : 'asc';
}

export interface Page<T> {
  items: T[];
  total: number;
  offset: number;
}

export type Params = Record<string, string | number | undefined>;

/**
 * The query of a library path. Only missing values are left out: an empty genre
 * is the group of tracks without one, not "any genre".
 */
export function query(params: Params): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined) continue;
    parts.push(`${key}=${encodeURIComponent(String(value))}`);
  }
  return parts.length ? '?' + parts.join('&') : '';
}
export type Fetch<T> = (params: Params) => Promise<Page<T>>;

function num(value: unknown, fallback = 0): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function page<T>(reply: unknown, key: string, keep: (item: unknown) => boolean): Page<T> {
  const body = isObject(reply) ? reply : {};
  const items = (Array.isArray(body[key]) ? (body[key] as unknown[]) : []).filter(keep) as T[];
  return { items, total: Math.max(num(body.total, items.length), 0), offset: num(body.offset, 0) };
}

const hasId = (value: unknown) => isObject(value) && typeof value.id === 'string';
const isGenre = (value: unknown) => isObject(value) && typeof value.name === 'string';

export const fetchTracks: Fetch<Track> = async (params) =>
  page<Track>(await api('/api/library/tracks' + query(params)), 'tracks', isTrack);
export const fetchArtists: Fetch<Artist> = async (params) =>
  page<Artist>(await api('/api/library/artists' + query(params)), 'artists', hasId);
export const fetchAlbums: Fetch<Album> = async (params) =>
  page<Album>(await api('/api/library/albums' + query(params)), 'albums', hasId);
export const fetchGenres: Fetch<Genre> = async (params) =>
  page<Genre>(await api('/api/library/genres' + query(params)), 'genres', isGenre);

export interface FolderEntry {
  name: string;
  path: string;
  tracks: number;
}

export interface FolderPage {
  /** "" for the top: the music folders themselves. */
  path: string;
  parent: string;
  folders: FolderEntry[];
  tracks: Track[];
}

export async function fetchFolder(path: string): Promise<FolderPage> {
  const reply = await api<unknown>('/api/library/folders' + query({ path: path || undefined }));
  const body = isObject(reply) ? reply : {};
  const folders = (Array.isArray(body.folders) ? body.folders : []).filter(
    (entry): entry is FolderEntry => isObject(entry) && typeof entry.path === 'string',
  ).map((entry) => ({ name: typeof entry.name === 'string' && entry.name ? entry.name : baseName(entry.path), path: entry.path, tracks: num(entry.tracks) }));
  return {
    path: typeof body.path === 'string' ? body.path : path,
    parent: typeof body.parent === 'string' ? body.parent : '',
    folders,
    tracks: (Array.isArray(body.tracks) ? body.tracks : []).filter(isTrack),
  };
}

export async function recent(kind: 'added' | 'played', limit = 8): Promise<Track[]> {
  const reply = await api<unknown>('/api/library/recent' + query({ kind, limit }));
  return isObject(reply) && Array.isArray(reply.tracks) ? reply.tracks.filter(isTrack) : [];
}

/** Tracks without a genre tag are grouped under "". */
export const genreName = (name: string) => name || 'Без жанра';

export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

export interface Crumb {
  name: string;
  /** "" for the top (all music folders). */
  path: string;
}

/**
 * The way from the music folders down to `path`: the music folder holding it
 * shown by its own name, then each folder below it.
 */
export function crumbs(path: string, roots: string[]): Crumb[] {
  const out: Crumb[] = [{ name: 'Папки', path: '' }];
  if (!path) return out;
  const clean = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  const target = clean(path);
  const root = roots
    .map(clean)
    .filter((r) => target === r || target.startsWith(r === '/' ? '/' : r + '/'))
    .sort((a, b) => b.length - a.length)[0];
  if (!root) return [...out, { name: baseName(target), path: target }];
  out.push({ name: baseName(root) || root, path: root });
  let at = root;
  for (const part of target.slice(root.length).split('/').filter(Boolean)) {
    at = at === '/' ? '/' + part : at + '/' + part;
    out.push({ name: part, path: at });
  }
  return out;
}

// ---- paged views --------------------------------------------------------------

export const PAGE = 200;
export const FILTER_MS = 250;

export interface ViewState<T> {
  /** As long as the module says the whole list is; entries not yet loaded are undefined. */
  items: (T | undefined)[];
  total: number;
  /** No reply yet for the current query. */
  loading: boolean;
  error: string;
  sort: string;
  order: Order;
  /** The filter text as typed. */
  q: string;
}

export interface View<T> extends Readable<ViewState<T>> {
  /** Makes sure the entries [start, end) are loaded or on their way. */
  need(start: number, end: number): void;
  /** The filter text; sent after a pause in the typing. */
  filter(text: string): void;
  /** A column header: sorts by it, or reverses when it already sorts. */
  sortBy(key: string): void;
  /** Asks for everything again (the collection changed); shown entries stay until the new ones arrive. */
  reload(): void;
  /** The loaded entries at these indexes (a multi-selection), in index order. */
  pick(indexes: Iterable<number>): T[];
  /** Every entry of the current list, fetched as far as needed (play all, a large selection). */
  all(max?: number): Promise<T[]>;
}

export interface ViewOptions {
  sort: string;
  order?: Order;
  /** Fixed filters of this view (artist, album, genre, folder). */
  base?: Params;
  pageSize?: number;
  delay?: number;
}

export function createView<T>(fetch: Fetch<T>, options: ViewOptions): View<T> {
  const size = options.pageSize ?? PAGE;
  const delay = options.delay ?? FILTER_MS;
  const store = writable<ViewState<T>>({
    items: [],
    total: 0,
    loading: true,
    error: '',
    sort: options.sort,
    order: options.order ?? firstOrder(options.sort),
    q: '',
  });
  // Every change of what is asked starts a new generation; replies of older ones are dropped.
  let generation = 0;
  // Pages asked for in this generation (done or on their way).
  let asked = new Set<number>();
  // Whether a reply of this generation has replaced the entries shown from the last one.
  let fresh = false;
  let sentQ = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wanted: [number, number] = [0, size];

  function params(offset: number, limit: number): Params {
    const now = get(store);
    return { ...options.base, sort: now.sort || undefined, order: now.order, q: sentQ || undefined, offset, limit };
  }

  // A list flung through quickly passes pages it never stops at: only a few
  // requests are out at a time, and each next one is for what is in view when it
  // leaves, so the pages scrolled past are never asked for.
  const MAX_OUT = 2;
  let out = 0;

  function load(pageNo: number): void {
    if (asked.has(pageNo) || out >= MAX_OUT) return;
    asked.add(pageNo);
    out++;
    const ticket = generation;
    fetch(params(pageNo * size, size)).then(
      (reply) => {
        if (ticket !== generation) return;
        out--;
        store.update((now) => {
          const total = reply.total;
          const kept = fresh ? now.items : [];
          fresh = true;
          // A dense copy (undefined where nothing is loaded yet): copying it is a block
          // copy, where a sparse array of the same length is walked index by index.
          let items: (T | undefined)[];
          if (kept.length === total) items = kept.slice();
          else {
            items = new Array<T | undefined>(total).fill(undefined);
            for (let i = Math.min(kept.length, total) - 1; i >= 0; i--) items[i] = kept[i];
          }
          const at = pageNo * size;
          for (let i = 0; i < reply.items.length && at + i < total; i++) items[at + i] = reply.items[i];
          return { ...now, items, total, loading: false, error: '' };
        });
        // What is in view now (it may have moved on, or the list grown or shrunk).
        fill();
      },
      (error: unknown) => {
        if (ticket !== generation) return;
        out--;
        asked.delete(pageNo);
        const message = error instanceof Error ? error.message : String(error);
        store.update((now) => ({ ...now, loading: false, error: message }));
      },
    );
  }

  function fill(): void {
    const [start, end] = wanted;
    const total = get(store).total;
    const last = fresh ? Math.min(end, total) : end;
    for (let p = Math.floor(Math.max(0, start) / size); p * size < Math.max(last, 1); p++) load(p);
  }

  function restart(): void {
    generation++;
    asked = new Set();
    out = 0;
    fresh = false;
    store.update((now) => ({ ...now, loading: true, error: '' }));
    fill();
  }

  function need(start: number, end: number): void {
    wanted = [Math.max(0, start), Math.max(start + 1, end)];
    fill();
  }

  function filter(text: string): void {
    store.update((now) => ({ ...now, q: text }));
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      const clean = text.trim();
      if (clean === sentQ) return;
      sentQ = clean;
      wanted = [0, wanted[1] - wanted[0]];
      restart();
    }, delay);
  }

  function sortBy(key: string): void {
    store.update((now) => ({
      ...now,
      sort: key,
      order: now.sort === key ? (now.order === 'asc' ? 'desc' : 'asc') : firstOrder(key),
    }));
    wanted = [0, wanted[1] - wanted[0]];
    restart();
  }

  function pick(indexes: Iterable<number>): T[] {
    const items = get(store).items;
    return [...indexes].sort((a, b) => a - b).map((i) => items[i]).filter((item): item is T => item !== undefined);
  }

  async function all(max = 5000): Promise<T[]> {
    const now = get(store);
    // A list with entries not loaded yet has holes, which every() would skip: count them instead.
    let complete = now.items.length > 0 && now.items.length <= max;
    for (let i = 0; complete && i < now.items.length; i++) complete = now.items[i] !== undefined;
    if (complete) return now.items as T[];
    const out: T[] = [];
    const ticket = generation;
    for (let offset = 0; offset < max; offset += 1000) {
      const reply = await fetch(params(offset, Math.min(1000, max - offset)));
      if (ticket !== generation) return out;
      out.push(...reply.items);
      if (reply.items.length === 0 || out.length >= reply.total) break;
    }
    return out;
  }

  return { subscribe: store.subscribe, need, filter, sortBy, reload: restart, pick, all };
}

// ---- selection ------------------------------------------------------------------

export interface Selection {
  /** Selected indexes. */
  items: Set<number>;
  /** Where a Shift+click range starts. */
  anchor: number;
}

export const emptySelection = (): Selection => ({ items: new Set(), anchor: -1 });

/** A click on row `index`: alone selects it, with Ctrl adds or removes it, with Shift selects the range from the anchor. */
export function select(current: Selection, index: number, mode: { ctrl?: boolean; shift?: boolean }): Selection {
  if (mode.shift && current.anchor >= 0) {
    const [a, b] = current.anchor < index ? [current.anchor, index] : [index, current.anchor];
    const items = mode.ctrl ? new Set(current.items) : new Set<number>();
    for (let i = a; i <= b; i++) items.add(i);
    return { items, anchor: current.anchor };
  }
  if (mode.ctrl) {
    const items = new Set(current.items);
    if (items.has(index)) items.delete(index);
    else items.add(index);
    return { items, anchor: index };
  }
  return { items: new Set([index]), anchor: index };
}
