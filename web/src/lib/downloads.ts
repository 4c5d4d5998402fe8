// Whole-playlist downloads from the page: the metered-network check, and the
// tracks the page asked for, so the downloads screen can show a pending one by
// name before the native side reports it as downloaded.

import { get, writable } from 'svelte/store';
import { call } from './bridge';
import * as offline from './offline';
import { isTrack, type Track } from './types';

/** Tracks asked for in this run, by id. */
export const asked = writable<Map<string, Track>>(new Map());

export const METERED = 'Сеть с ограничением трафика: загрузка плейлиста не начата';

/** A track from the music folders: its file is already on a local disk, there is nothing to download. */
export const onDisk = (track: Track) => track.source === 'local';

/** Whether any of `tracks` could be downloaded at all. */
export const downloadable = (tracks: Track[]) => tracks.some((track) => isTrack(track) && !onDisk(track));

/** Asks for one track and remembers it. */
export function download(track: Track): Promise<void> {
  if (!isTrack(track)) return Promise.resolve();
  asked.update((map) => new Map(map).set(track.id, track));
  return offline.download(track);
}

/**
 * Downloads every track not yet downloaded or on its way. With `unmeteredOnly`
 * (and no `force`) nothing starts on a metered network: returns "metered".
 * Otherwise returns how many downloads were started.
 */
export async function downloadAll(tracks: Track[], unmeteredOnly: boolean, force = false): Promise<number | 'metered'> {
  if (unmeteredOnly && !force) {
    let unmetered = true;
    try {
      unmetered = (await call<boolean>('net.unmetered')) !== false;
    } catch {
      // Cannot tell: better to ask than to spend the user's traffic.
      unmetered = false;
    }
    if (!unmetered) return 'metered';
  }
  const have = get(offline.downloaded);
  const waiting = get(offline.pending);
  const seen = new Set<string>();
  const todo = tracks.filter((track) => {
    if (!isTrack(track) || onDisk(track) || have.has(track.id) || waiting.has(track.id) || seen.has(track.id)) return false;
    seen.add(track.id);
    return true;
  });
  for (const track of todo) await download(track);
  return todo.length;
}
