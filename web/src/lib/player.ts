// The player as the page sees it: the queue the page sent, the latest "state"
// event, and the transport calls. The native player is the truth; the page only
// mirrors it and never guesses a state it was not told.

import { derived, get, writable } from 'svelte/store';
import { call, on } from './bridge';
import { isTrack, type PlayerSnapshot, type PlayerState, type RepeatMode, type Track } from './types';
import { notify } from './toasts';

export const state = writable<PlayerState | null>(null);
export const queue = writable<Track[]>([]);
export const repeat = writable<RepeatMode>('off');

/** The track the player reports as current, if the page knows it. */
export const current = derived([state, queue], ([$state, $queue]) => {
  if (!$state) return null;
  const byIndex = $queue[$state.index];
  if (byIndex && byIndex.id === $state.id) return byIndex;
  return $queue.find((track) => track.id === $state.id) ?? null;
});

function report(error: unknown): void {
  notify(error instanceof Error ? error.message : String(error), 'error');
}

async function send(method: string, args: Record<string, unknown> = {}): Promise<void> {
  try {
    await call(method, args);
  } catch (error) {
    report(error);
  }
}

let started = false;

/** Listens to "state" and "error", and picks up a queue the player already has (after a reload). */
export async function start(): Promise<void> {
  if (started) return;
  started = true;
  on('state', (payload: PlayerState) => state.set(payload));
  on('error', (payload: { id?: string; message?: string }) => {
    if (payload && typeof payload.message === 'string') notify(payload.message, 'error');
  });
  try {
    const snapshot = await call<PlayerSnapshot | null>('player.state');
    if (snapshot) {
      queue.set(Array.isArray(snapshot.tracks) ? snapshot.tracks.filter(isTrack) : []);
      const { tracks: _tracks, ...rest } = snapshot;
      state.set(rest);
    }
  } catch (error) {
    report(error);
  }
}

/** Plays `tracks` from `index`, replacing the queue. */
export function play(tracks: Track[], index = 0): Promise<void> {
  const list = tracks.filter(isTrack);
  if (list.length === 0) return Promise.resolve();
  const at = Math.min(Math.max(0, index), list.length - 1);
  queue.set(list);
  return send('player.setQueue', { tracks: list, index: at, play: true });
}

/** Replaces the queue around the current track without interrupting it. */
export function update(tracks: Track[], index: number): Promise<void> {
  const list = tracks.filter(isTrack);
  queue.set(list);
  return send('player.update', { tracks: list, index });
}

/** Index of the current track in the page's queue, or -1. */
function currentIndex(): number {
  const now = get(state);
  const list = get(queue);
  if (!now) return -1;
  if (list[now.index]?.id === now.id) return now.index;
  return list.findIndex((track) => track.id === now.id);
}

/** Adds tracks after the current one ("next") or at the end. */
export function enqueue(tracks: Track[], where: 'next' | 'end' = 'end'): Promise<void> {
  const adding = tracks.filter(isTrack);
  if (adding.length === 0) return Promise.resolve();
  const list = get(queue);
  const at = currentIndex();
  if (list.length === 0 || at < 0) return play(adding, 0);
  const next = where === 'next' ? [...list.slice(0, at + 1), ...adding, ...list.slice(at + 1)] : [...list, ...adding];
  return update(next, at);
}

/** Moves one queue entry; the current track keeps playing. */
export function move(from: number, to: number): Promise<void> {
  const list = [...get(queue)];
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return Promise.resolve();
  const at = currentIndex();
  const [moved] = list.splice(from, 1);
  list.splice(to, 0, moved);
  let index = at;
  if (at === from) index = to;
  else if (from < at && to >= at) index = at - 1;
  else if (from > at && to <= at) index = at + 1;
  return update(list, index);
}

/** Removes one queue entry; removing the current track moves on to the next one. */
export function remove(position: number): Promise<void> {
  const list = [...get(queue)];
  if (position < 0 || position >= list.length) return Promise.resolve();
  const at = currentIndex();
  list.splice(position, 1);
  if (position === at) {
    if (list.length === 0) return update(list, -1);
    const next = Math.min(position, list.length - 1);
    queue.set(list);
    return send('player.setQueue', { tracks: list, index: next, play: get(state)?.playing ?? false });
  }
  return update(list, position < at ? at - 1 : at);
}

export const jump = (index: number) => send('player.jump', { index });
export const toggle = () => send('player.toggle');
export const next = () => send('player.next');
export const previous = () => send('player.prev');

export function seek(time: number): Promise<void> {
  const now = get(state);
  const limit = now && now.duration > 0 ? now.duration : Infinity;
  const at = Math.max(0, Math.min(time, limit));
  // Show the new position at once; the next "state" event confirms it.
  if (now) state.set({ ...now, position: at });
  return send('player.seek', { time: at });
}

/** Seeks relative to the reported position. */
export function skip(seconds: number): Promise<void> {
  const now = get(state);
  return now ? seek(now.position + seconds) : Promise.resolve();
}

export function setRepeat(mode: RepeatMode): Promise<void> {
  repeat.set(mode);
  return send('player.repeat', { mode });
}

/** Off → all → one → off, as the repeat button cycles. */
export function cycleRepeat(): Promise<void> {
  const order: RepeatMode[] = ['off', 'all', 'one'];
  return setRepeat(order[(order.indexOf(get(repeat)) + 1) % order.length]);
}
