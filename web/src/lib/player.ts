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
export const shuffle = writable(false);
/** The player's own volume, 0..1, and whether it is muted (the volume is kept). */
export const volume = writable(1);
export const muted = writable(false);

export const VOLUME_STEP = 0.05;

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

const REPEATS: RepeatMode[] = ['off', 'all', 'one'];

// A change the page has sent and the player has not yet confirmed: the report that
// comes in between still carries the old value and must not flick the control back.
const sent = { shuffle: 0, volume: 0, speed: 0 };
const SETTLE_MS = 1500;
const clock = () => Date.now();

/** The speed the player reports (the desktop's media controls may change it); null until one arrives. */
export const speed = writable<number | null>(null);

/** The page has just sent a speed: reports for the next moment still carry the old one. */
export function speedSent(): void {
  sent.speed = clock();
}

/** Takes the modes from a report of the player (those it carries). */
export function takeModes(report: Partial<PlayerState> | null | undefined): void {
  if (!report) return;
  if (typeof report.repeat === 'string' && REPEATS.includes(report.repeat)) repeat.set(report.repeat);
  if (typeof report.shuffle === 'boolean' && clock() - sent.shuffle > SETTLE_MS) shuffle.set(report.shuffle);
  const rate = report.speed;
  if (typeof rate === 'number' && Number.isFinite(rate) && rate > 0 && clock() - sent.speed > SETTLE_MS) speed.set(rate);
  if (clock() - sent.volume > SETTLE_MS) {
    if (typeof report.volume === 'number' && Number.isFinite(report.volume)) volume.set(Math.max(0, Math.min(1, report.volume)));
    if (typeof report.muted === 'boolean') muted.set(report.muted);
  }
}

let started = false;

/** Listens to "state" and "error", and picks up a queue the player already has (after a reload, or restored at start). */
export async function start(): Promise<void> {
  if (started) return;
  started = true;
  on('state', (payload: PlayerState) => {
    state.set(payload);
    takeModes(payload);
  });
  on('error', (payload: { id?: string; message?: string }) => {
    if (payload && typeof payload.message === 'string') notify(payload.message, 'error');
  });
  try {
    const snapshot = await call<PlayerSnapshot | null>('player.state');
    if (snapshot) {
      queue.set(Array.isArray(snapshot.tracks) ? snapshot.tracks.filter(isTrack) : []);
      const { tracks: _tracks, ...rest } = snapshot;
      state.set(rest);
      takeModes(rest);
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
/** Play or pause, for the keyboard: nothing to toggle without a track. */
export const togglePlay = () => (get(state) ? toggle() : Promise.resolve());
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
  return setRepeat(REPEATS[(REPEATS.indexOf(get(repeat)) + 1) % REPEATS.length]);
}

export function setShuffle(on: boolean): Promise<void> {
  shuffle.set(on);
  sent.shuffle = clock();
  return send('player.shuffle', { on });
}

export const toggleShuffle = () => setShuffle(!get(shuffle));

// A dragged slider sends at most one change per interval, and always its last value.
const VOLUME_MS = 80;
let volumeTimer: ReturnType<typeof setTimeout> | null = null;
let volumePending: Record<string, unknown> | null = null;

function sendVolume(args: Record<string, unknown>): Promise<void> {
  sent.volume = clock();
  volumePending = { ...volumePending, ...args };
  if (volumeTimer) return Promise.resolve();
  const fire = (): Promise<void> => {
    const next = volumePending;
    volumePending = null;
    if (!next) {
      volumeTimer = null;
      return Promise.resolve();
    }
    volumeTimer = setTimeout(() => void fire(), VOLUME_MS);
    return send('player.volume', next);
  };
  return fire();
}

/** Sets the volume (0..1); moving it up from silence also unmutes. */
export function setVolume(value: number): Promise<void> {
  if (!Number.isFinite(value)) return Promise.resolve();
  const next = Math.round(Math.max(0, Math.min(1, value)) * 100) / 100;
  volume.set(next);
  if (get(muted) && next > 0) {
    muted.set(false);
    return sendVolume({ volume: next, muted: false });
  }
  return sendVolume({ volume: next });
}

/** One step up or down (Ctrl+↑/↓). */
export const stepVolume = (direction: 1 | -1) => setVolume(get(volume) + direction * VOLUME_STEP);

export function setMuted(on: boolean): Promise<void> {
  muted.set(on);
  return sendVolume({ muted: on });
}

export const toggleMute = () => setMuted(!get(muted));
