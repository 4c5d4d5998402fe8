// The music folders and the state of their scan. The native side keeps the list
// ("folders.get/choose/remove/rescan"); the music module reports what it has read
// (/api/library/status). While a scan runs the status is asked for again every
// second, and `revision` moves whenever the number of tracks changes, so the
// library views can ask for their lists again.

import { get, writable } from 'svelte/store';
import { call } from './bridge';
import { api } from './music';
import { notify } from './toasts';
import { count } from './format';

export interface FolderStatus {
  path: string;
  tracks: number;
  present: boolean;
  scanning: boolean;
}

export interface LibraryStatus {
  folders: FolderStatus[];
  fromEnv: boolean;
  scanning: boolean;
  tracks: number;
  scanned: number;
}

export const POLL_MS = 1000;

/** The module's last status report; null before the first one (or when it cannot be had). */
export const status = writable<LibraryStatus | null>(null);
/** The folders as the settings store has them. */
export const folders = writable<string[]>([]);
/** Set when LUMI_MUSIC_DIRS names the folders: they cannot be changed from the window. */
export const fromEnv = writable(false);
/** Why the status could not be read, "" when it could. */
export const problem = writable('');
/** Moves on every change of the collection seen through the status (tracks found or dropped). */
export const revision = writable(0);
/** The folder chooser is open. */
export const choosing = writable(false);

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function readStatus(value: unknown): LibraryStatus | null {
  if (!isObject(value)) return null;
  const list = Array.isArray(value.folders) ? value.folders : [];
  return {
    folders: list
      .filter((entry): entry is Record<string, unknown> => isObject(entry) && typeof entry.path === 'string')
      .map((entry) => ({
        path: entry.path as string,
        tracks: num(entry.tracks),
        present: entry.present !== false,
        scanning: entry.scanning === true,
      })),
    fromEnv: value.fromEnv === true,
    scanning: value.scanning === true,
    tracks: num(value.tracks),
    scanned: num(value.scanned),
  };
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

let timer: ReturnType<typeof setTimeout> | null = null;
let watchers = 0;

function apply(next: LibraryStatus | null): void {
  const before = get(status);
  status.set(next);
  if (next) {
    fromEnv.set(next.fromEnv);
    if (!before || before.tracks !== next.tracks || (before.scanning && !next.scanning)) revision.update((n) => n + 1);
  }
  schedule();
}

/** Polls again while a scan runs (and someone is watching); stops when it ends. */
function schedule(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  if (watchers > 0 && get(status)?.scanning) timer = setTimeout(() => void refresh(), POLL_MS);
}

/** Reads the module's status now. */
export async function refresh(): Promise<LibraryStatus | null> {
  try {
    const next = readStatus(await api('/api/library/status'));
    problem.set('');
    apply(next);
    return next;
  } catch (error) {
    problem.set(message(error));
    schedule();
    return null;
  }
}

/** Reads the folder list from the native side. */
export async function load(): Promise<void> {
  try {
    const reply = await call<{ folders?: unknown; fromEnv?: unknown }>('folders.get');
    folders.set(Array.isArray(reply?.folders) ? reply.folders.filter((p): p is string => typeof p === 'string') : []);
    fromEnv.set(reply?.fromEnv === true);
  } catch (error) {
    problem.set(message(error));
  }
}

/** A screen that shows the status: keeps it fresh while it is shown. Returns the stop function. */
export function watch(): () => void {
  watchers++;
  void load();
  void refresh();
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    watchers--;
    schedule();
  };
}

/**
 * A view of the collection: keeps the status fresh while shown (as `watch`) and calls
 * `changed` each time the collection changes after that (a scan found or dropped
 * tracks). Returns the stop function.
 */
export function follow(changed: () => void): () => void {
  let seen = -1;
  const unsubscribe = revision.subscribe((n) => {
    if (seen >= 0 && n !== seen) changed();
    seen = n;
  });
  const stop = watch();
  return () => {
    unsubscribe();
    stop();
  };
}

function takeFolders(reply: unknown): void {
  if (isObject(reply) && Array.isArray(reply.folders))
    folders.set(reply.folders.filter((p): p is string => typeof p === 'string'));
}

/** Opens the desktop's folder chooser; returns the folder added, or null (cancelled or failed). */
export async function choose(): Promise<string | null> {
  if (get(choosing)) return null;
  choosing.set(true);
  try {
    const reply = await call<{ folders?: unknown; added?: unknown }>('folders.choose');
    takeFolders(reply);
    const added = isObject(reply) && typeof reply.added === 'string' ? reply.added : null;
    if (added) {
      // The module starts reading it at once; watch it fill.
      await refresh();
    }
    return added;
  } catch (error) {
    notify(message(error), 'error');
    return null;
  } finally {
    choosing.set(false);
  }
}

export async function remove(path: string): Promise<boolean> {
  try {
    takeFolders(await call('folders.remove', { path }));
    await refresh();
    return true;
  } catch (error) {
    notify(message(error), 'error');
    return false;
  }
}

export async function rescan(): Promise<boolean> {
  try {
    const next = readStatus(await call('folders.rescan'));
    if (next) apply(next);
    else await refresh();
    return true;
  } catch (error) {
    notify(message(error), 'error');
    return false;
  }
}

/** "Сканирование: 120 файлов", or "" when no scan runs. */
export function progressText(value: LibraryStatus | null): string {
  if (!value?.scanning) return '';
  return `Идёт чтение папок: ${count(value.scanned, ['файл', 'файла', 'файлов'])}`;
}
