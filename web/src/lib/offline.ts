// The offline library as the native side reports it ("offline.list" and the
// "offline" events): downloaded tracks and the ids still on their way.

import { derived, writable } from 'svelte/store';
import { call, on } from './bridge';
import { isTrack, type OfflineInfo, type Track } from './types';
import { notify } from './toasts';

export const items = writable<Track[]>([]);
export const pending = writable<Set<string>>(new Set());
export const downloaded = derived(items, ($items) => new Set($items.map((track) => track.id)));

function apply(info: OfflineInfo | null | undefined): void {
  if (!info || typeof info !== 'object') return;
  items.set(Array.isArray(info.items) ? info.items.filter(isTrack) : []);
  pending.set(new Set(Array.isArray(info.pending) ? info.pending.filter((id) => typeof id === 'string') : []));
}

let started = false;

export async function start(): Promise<void> {
  if (started) return;
  started = true;
  on('offline', apply);
  try {
    apply(await call<OfflineInfo>('offline.list'));
  } catch (error) {
    notify(error instanceof Error ? error.message : String(error), 'error');
  }
}

export async function download(track: Track): Promise<void> {
  if (!isTrack(track)) return;
  try {
    await call('offline.download', { track });
  } catch (error) {
    notify(error instanceof Error ? error.message : String(error), 'error');
  }
}

export async function remove(id: string): Promise<void> {
  try {
    await call('offline.remove', { id });
  } catch (error) {
    notify(error instanceof Error ? error.message : String(error), 'error');
  }
}
