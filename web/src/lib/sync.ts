// Library sync with the maker's service: the library file on this computer stays
// the source of truth (while signed out or offline nothing else is read), and the
// service's copy is merged into it item by item, saved, and pushed back.
//
// Pulls at start, at sign-in, when the window is shown again and every 20 s while
// it is shown; pushes shortly after each change; a push that could not reach the
// service is retried until it can, so edits made offline arrive later.

import { get, writable } from 'svelte/store';
import { call } from './bridge';
import { change, doc, FORMAT, status, VERSION } from './library';
import { merge, sameSynced, syncedPart, type Synced } from './merge';
import { KEYRING_WAITING, onSignIn, refresh as refreshAccount } from './account';
import { current } from './player';
import { contributeLyrics } from './lyrics';

export type SyncState =
  | { state: 'off' }
  | { state: 'syncing' }
  | { state: 'done'; at: number }
  /** `problem`: the relay's text; a retry is due. */
  | { state: 'failed'; problem: string };

export const syncState = writable<SyncState>({ state: 'off' });

export const PUSH_DELAY_MS = 1500;
export const RETRY_MS = 30_000;
/** While the window is shown, the other computers' changes are looked for this often. */
export const POLL_MS = 20_000;
const CONFLICT = 'Сервер ответил 409';
const REJECTED = 'Сервер не принял токен';
const ATTEMPTS = 5;

let timer: ReturnType<typeof setTimeout> | null = null;
let running: Promise<void> | null = null;
let again = false;
let applying = false;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The library as it travels: the synced part in the library file's own shape. */
function outgoing(part: Synced): Record<string, unknown> {
  return { format: FORMAT, version: VERSION, ...part };
}

/** Merges `theirs` into the library document (saved like any change); returns the merged part. */
function apply(theirs: Synced): Synced {
  let merged = syncedPart(get(doc));
  applying = true;
  try {
    change((draft) => {
      merged = merge(syncedPart(draft), theirs);
      if (sameSynced(merged, syncedPart(draft))) return;
      Object.assign(draft, merged);
    });
  } finally {
    applying = false;
  }
  return merged;
}

async function signedIn(): Promise<boolean> {
  try {
    return (await call<boolean>('auth.get')) === true;
  } catch (error) {
    // A locked keyring: the account keeps asking, and a key that turns up then syncs as a sign-in.
    if (text(error) === KEYRING_WAITING) void refreshAccount();
    return false;
  }
}

async function once(): Promise<void> {
  if (get(status) !== 'ready' || !(await signedIn())) {
    syncState.set({ state: 'off' });
    return;
  }
  syncState.set({ state: 'syncing' });
  for (let attempt = 0; attempt < ATTEMPTS; attempt += 1) {
    const reply = await call('api', { path: '/api/library' });
    const version = isObject(reply) && typeof reply.version === 'number' ? reply.version : 0;
    const remote = isObject(reply) && isObject(reply.library) ? reply.library : null;
    const theirs = syncedPart(remote);
    const merged = apply(theirs);
    if (remote && sameSynced(merged, theirs)) break;
    try {
      await call('send', { path: '/api/library', body: JSON.stringify({ version, library: outgoing(merged) }) });
      break;
    } catch (error) {
      // Another computer wrote in between: read its copy, merge again, push again.
      if (text(error) !== CONFLICT || attempt === ATTEMPTS - 1) throw error;
    }
  }
  syncState.set({ state: 'done', at: Date.now() });
}

/** Syncs now (after a sync in progress, if any); never rejects. */
export function syncNow(): Promise<void> {
  if (timer) {
    clearTimeout(timer);
    timer = null;
  }
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    do {
      again = false;
      try {
        await once();
      } catch (error) {
        const problem = text(error);
        syncState.set({ state: 'failed', problem });
        // A refused token waits for the next sign-in; anything else is tried again later.
        if (problem !== REJECTED) syncSoon(RETRY_MS);
      }
    } while (again);
    running = null;
  })();
  return running;
}

/** Syncs after `delay`; a later call moves the time. */
export function syncSoon(delay = PUSH_DELAY_MS): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void syncNow();
  }, delay);
}

let started = false;

/** Starts syncing: once the library is read, after each change, at sign-in and when the window shows again. */
export function startSync(): void {
  if (started) return;
  started = true;
  let first = true;
  status.subscribe((value) => {
    if (value === 'ready' && first) {
      first = false;
      void syncNow();
    }
  });
  let previous = get(doc);
  doc.subscribe((value) => {
    if (value === previous) return;
    previous = value;
    if (!applying && get(status) === 'ready') syncSoon();
  });
  onSignIn(() => void syncNow());
  // A played track whose file has lyrics beside it lends them to the account's other computers.
  current.subscribe((track) => {
    if (track) void contributeLyrics(track);
  });
  if (typeof document !== 'undefined') {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void syncNow();
    });
    setInterval(() => {
      // Signed out ("off") the page stays quiet: signing in syncs by itself.
      if (get(syncState).state === 'off' || document.visibilityState !== 'visible' || timer || running) return;
      void syncNow();
    }, POLL_MS);
  }
}

/** Forgets timers and state (tests). */
export function resetSync(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  running = null;
  again = false;
  syncState.set({ state: 'off' });
}
