// The user's own library: playlists, liked tracks and the page's settings, kept
// by the native side as one text ("store.load" / "store.save").
//
// Nothing here may lose what the user made: the document is saved only whole
// and only after it has been checked; a stored text that cannot be read is left
// exactly as it is (no save ever replaces it) and the user is told why.

import { derived, get, writable } from 'svelte/store';
import { call } from './bridge';
import { isTrack, type Track } from './types';
import { noteLiked, noteOrder, noteRemoved, noteTrack } from './merge';

export const FORMAT = 'lumitone-library';
export const VERSION = 1;

export interface Playlist {
  id: string;
  name: string;
  tracks: Track[];
  created: number;
  updated: number;
  [key: string]: unknown;
}

export type Theme = 'light' | 'dark' | 'system';

export interface Settings {
  theme: Theme;
  /** Equalizer gains in dB for 60, 230, 910, 3600 and 14000 Hz. */
  bands: number[];
  preset: string;
  level: boolean;
  fade: number;
  speed: number;
  keepPitch: boolean;
  /** Download whole playlists only on unmetered networks. */
  unmeteredOnly: boolean;
  [key: string]: unknown;
}

export interface LibraryDoc {
  format: typeof FORMAT;
  version: number;
  playlists: Playlist[];
  liked: Track[];
  settings: Settings;
  [key: string]: unknown;
}

/**
 * "loading" before the first read; "ready" when the document is ours to change;
 * "broken" when the stored text cannot be read (kept, never overwritten);
 * "newer" when it was written by a newer version (read, never overwritten).
 */
export type Status = 'loading' | 'ready' | 'broken' | 'newer';

export const DEFAULT_SETTINGS: Settings = {
  theme: 'system',
  bands: [0, 0, 0, 0, 0],
  preset: 'flat',
  level: true,
  fade: 0,
  speed: 1,
  keepPitch: false,
  unmeteredOnly: true,
};

export function emptyLibrary(): LibraryDoc {
  return { format: FORMAT, version: VERSION, playlists: [], liked: [], settings: { ...DEFAULT_SETTINGS, bands: [...DEFAULT_SETTINGS.bands] } };
}

export const doc = writable<LibraryDoc>(emptyLibrary());
export const status = writable<Status>('loading');
/** Why the library is read-only, in the user's words; "" when it is not. */
export const problem = writable('');
/** Set when the last save could not be confirmed. */
export const saveFailed = writable(false);

export const playlists = derived(doc, ($doc) => $doc.playlists);
export const liked = derived(doc, ($doc) => $doc.liked);
export const settings = derived(doc, ($doc) => $doc.settings);
export const likedIds = derived(doc, ($doc) => new Set($doc.liked.map((track) => track.id)));

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function readSettings(value: unknown): Settings {
  const given = isObject(value) ? value : {};
  const out: Settings = { ...DEFAULT_SETTINGS, ...given, bands: [...DEFAULT_SETTINGS.bands] };
  if (!['light', 'dark', 'system'].includes(out.theme)) out.theme = DEFAULT_SETTINGS.theme;
  if (Array.isArray(given.bands) && given.bands.length === 5 && given.bands.every((gain) => typeof gain === 'number' && Number.isFinite(gain)))
    out.bands = (given.bands as number[]).map((gain) => Math.max(-12, Math.min(12, gain)));
  if (typeof out.preset !== 'string') out.preset = DEFAULT_SETTINGS.preset;
  if (typeof out.level !== 'boolean') out.level = DEFAULT_SETTINGS.level;
  if (typeof out.fade !== 'number' || !Number.isFinite(out.fade) || out.fade < 0) out.fade = DEFAULT_SETTINGS.fade;
  if (typeof out.speed !== 'number' || !(out.speed >= 0.5 && out.speed <= 2)) out.speed = DEFAULT_SETTINGS.speed;
  if (typeof out.keepPitch !== 'boolean') out.keepPitch = DEFAULT_SETTINGS.keepPitch;
  if (typeof out.unmeteredOnly !== 'boolean') out.unmeteredOnly = DEFAULT_SETTINGS.unmeteredOnly;
  return out;
}

/**
 * Reads a stored text. Returns the document, or an error text saying why it
 * cannot be used. Settings are forgiving (a bad one falls back to its default);
 * playlists and liked tracks are not, because guessing there would drop them
 * at the next save.
 */
export function parseLibrary(text: string): { doc: LibraryDoc; newer: boolean } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: 'файл повреждён: это не JSON' };
  }
  if (!isObject(value) || value.format !== FORMAT) return { error: 'в файле не медиатека Lumitone' };
  const version = value.version;
  if (typeof version !== 'number' || !Number.isInteger(version) || version < 1) return { error: 'неизвестная версия файла' };
  if (!Array.isArray(value.playlists) || !Array.isArray(value.liked)) return { error: 'в файле нет списка плейлистов' };
  const playlists: Playlist[] = [];
  for (const entry of value.playlists) {
    if (!isObject(entry) || typeof entry.id !== 'string' || typeof entry.name !== 'string' || !Array.isArray(entry.tracks))
      return { error: 'один из плейлистов повреждён' };
    if (!entry.tracks.every(isTrack)) return { error: `в плейлисте «${entry.name}» повреждён трек` };
    playlists.push({
      ...entry,
      id: entry.id,
      name: entry.name,
      tracks: entry.tracks as Track[],
      created: typeof entry.created === 'number' ? entry.created : 0,
      updated: typeof entry.updated === 'number' ? entry.updated : 0,
    });
  }
  if (!value.liked.every(isTrack)) return { error: 'список любимых треков повреждён' };
  return {
    doc: { ...value, format: FORMAT, version, playlists, liked: value.liked as Track[], settings: readSettings(value.settings) },
    newer: version > VERSION,
  };
}

function showBroken(why: string): void {
  status.set('broken');
  problem.set(
    `Медиатеку не удалось прочитать (${why}). Файл library.json в папке данных Lumitone ` +
      '(~/.local/share/Lumi) сохранён как есть; изменения плейлистов не будут записаны, пока его не исправят или не уберут.',
  );
}

/** Reads the stored library once at start. */
export async function load(): Promise<void> {
  let text: string | null;
  try {
    const stored = await call<string | null | { broken?: unknown }>('store.load');
    // A file that is not even text comes back as {"broken": why}: the same notice as any other damage.
    if (stored !== null && typeof stored === 'object') {
      showBroken(typeof stored.broken === 'string' ? stored.broken : 'файл повреждён');
      return;
    }
    text = stored;
  } catch (error) {
    // Without the native side nothing can be kept; stay read-only rather than pretend.
    status.set('broken');
    problem.set(`Медиатека недоступна: ${error instanceof Error ? error.message : String(error)}`);
    return;
  }
  if (text === null || text === '') {
    doc.set(emptyLibrary());
    status.set('ready');
    return;
  }
  const parsed = parseLibrary(text);
  if ('error' in parsed) {
    showBroken(parsed.error);
    return;
  }
  doc.set(parsed.doc);
  if (parsed.newer) {
    status.set('newer');
    problem.set('Медиатеку записала более новая версия Lumitone. Она открыта только для просмотра, чтобы ничего не потерять.');
  } else {
    status.set('ready');
  }
}

let saving: Promise<void> = Promise.resolve();
let timer: ReturnType<typeof setTimeout> | null = null;
const SAVE_DELAY_MS = 250;

/** Whether changes may be made and kept. */
export const editable = derived(status, ($status) => $status === 'ready');

async function write(): Promise<void> {
  if (get(status) !== 'ready') return;
  const text = JSON.stringify(get(doc));
  // Never hand over something that would not read back.
  if ('error' in parseLibrary(text)) {
    saveFailed.set(true);
    return;
  }
  try {
    await call('store.save', { data: text });
    // The native side replies null even when the write failed; read it back to know.
    const back = await call<string | null>('store.load');
    saveFailed.set(back !== text);
  } catch {
    saveFailed.set(true);
  }
}

/** Saves soon; several changes in a row make one write, and writes never overlap. */
export function scheduleSave(): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    saving = saving.then(write);
  }, SAVE_DELAY_MS);
}

/** Writes any pending change now; resolves when it is stored. */
export function flush(): Promise<void> {
  if (timer) {
    clearTimeout(timer);
    timer = null;
    saving = saving.then(write);
  }
  return saving;
}

/** Applies a change to the document and saves it; refused while read-only. */
export function change(edit: (draft: LibraryDoc) => void): boolean {
  if (get(status) !== 'ready') return false;
  // A JSON copy, not structuredClone: it also copies reactive proxies a caller handed in.
  const draft: LibraryDoc = plain(get(doc));
  edit(draft);
  doc.set(draft);
  scheduleSave();
  return true;
}

/**
 * A plain copy of tracks handed in by components: a reactive proxy (Svelte
 * $state) kept in the document would make every later structuredClone in
 * change() throw, and no change after it would be saved.
 */
function plain<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function newId(): string {
  const random = Math.random().toString(36).slice(2, 10);
  return `p${Date.now().toString(36)}${random}`;
}

export function createPlaylist(name: string, tracks: Track[] = []): string | null {
  const id = newId();
  const now = Date.now();
  const ok = change((draft) => {
    draft.playlists.push({ id, name: name.trim() || 'Новый плейлист', tracks: plain(tracks.filter(isTrack)), created: now, updated: now });
  });
  return ok ? id : null;
}

export function renamePlaylist(id: string, name: string): boolean {
  const clean = name.trim();
  if (!clean) return false;
  return change((draft) => {
    const list = draft.playlists.find((entry) => entry.id === id);
    if (list) {
      list.name = clean;
      list.updated = Date.now();
    }
  });
}

export function deletePlaylist(id: string): boolean {
  return change((draft) => {
    draft.playlists = draft.playlists.filter((entry) => entry.id !== id);
    noteRemoved(draft, 'playlists', id);
  });
}

/** Moves a playlist in the list of playlists. */
export function movePlaylist(from: number, to: number): boolean {
  return change((draft) => {
    if (from < 0 || to < 0 || from >= draft.playlists.length || to >= draft.playlists.length) return;
    const [moved] = draft.playlists.splice(from, 1);
    draft.playlists.splice(to, 0, moved);
    noteOrder(draft);
  });
}

export function addToPlaylist(id: string, tracks: Track[]): boolean {
  return change((draft) => {
    const list = draft.playlists.find((entry) => entry.id === id);
    if (list) {
      const adding = plain(tracks.filter(isTrack));
      list.tracks.push(...adding);
      list.updated = Date.now();
      for (const track of adding) noteTrack(list, track.id, true, list.updated);
    }
  });
}

export function removeFromPlaylist(id: string, position: number): boolean {
  return change((draft) => {
    const list = draft.playlists.find((entry) => entry.id === id);
    if (list && position >= 0 && position < list.tracks.length) {
      const [gone] = list.tracks.splice(position, 1);
      list.updated = Date.now();
      // Another copy of the same track may stay in the list.
      if (!list.tracks.some((track) => track.id === gone.id)) noteTrack(list, gone.id, false, list.updated);
    }
  });
}

/** Moves a track inside a playlist. */
export function moveInPlaylist(id: string, from: number, to: number): boolean {
  return change((draft) => {
    const list = draft.playlists.find((entry) => entry.id === id);
    if (!list || from < 0 || to < 0 || from >= list.tracks.length || to >= list.tracks.length) return;
    const [moved] = list.tracks.splice(from, 1);
    list.tracks.splice(to, 0, moved);
    list.updated = Date.now();
  });
}

export function toggleLike(track: Track): boolean {
  if (!isTrack(track)) return false;
  return change((draft) => {
    const at = draft.liked.findIndex((entry) => entry.id === track.id);
    if (at >= 0) {
      draft.liked.splice(at, 1);
      noteRemoved(draft, 'liked', track.id);
    } else {
      draft.liked.unshift(plain(track));
      noteLiked(draft, track.id);
    }
  });
}

/** Likes every one of `tracks` (those not liked yet, newest first), or with `on` false takes the like back from each. */
export function likeAll(tracks: Track[], on: boolean): boolean {
  const list = tracks.filter(isTrack);
  if (list.length === 0) return false;
  return change((draft) => {
    if (on) {
      const have = new Set(draft.liked.map((track) => track.id));
      const adding = plain(list.filter((track) => !have.has(track.id) && !!have.add(track.id)));
      draft.liked.unshift(...adding);
      for (const track of adding) noteLiked(draft, track.id);
    } else {
      const drop = new Set(list.map((track) => track.id));
      for (const track of draft.liked) if (drop.has(track.id)) noteRemoved(draft, 'liked', track.id);
      draft.liked = draft.liked.filter((track) => !drop.has(track.id));
    }
  });
}

/** Changes settings; they are kept with the library when it can be written. */
export function setSettings(patch: Partial<Settings>): void {
  if (get(status) === 'ready') {
    change((draft) => {
      draft.settings = readSettings({ ...draft.settings, ...patch });
    });
  } else {
    // Read-only library: the change holds for this run.
    doc.update((current) => ({ ...current, settings: readSettings({ ...current.settings, ...patch }) }));
  }
}
