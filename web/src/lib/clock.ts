// The playing position between "state" events. The player reports at most a few
// times a second; the seek bar, the lyrics and the A-B loop buttons want the
// position now, so it is carried forward from the last report while playing.

import { state } from './player';
import type { PlayerState } from './types';

let last: PlayerState | null = null;
let at = 0;
let rate = 1;

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

/** Takes a new report; every report (or a seek) restarts the estimate from it. */
export function follow(next: PlayerState | null, time = now()): void {
  last = next;
  at = time;
}

/** The playback speed, so the estimate runs as fast as the track does. */
export function setRate(next: number): void {
  if (last) {
    // Re-base first so the part already played keeps the old speed.
    const position = estimate();
    last = { ...last, position };
    at = now();
  }
  rate = Number.isFinite(next) && next > 0 ? next : 1;
}

/** The playback speed the estimate runs at. */
export function speed(): number {
  return rate;
}

/** Whether the position moves on its own right now. */
export function running(): boolean {
  return !!last && last.playing && !last.loading;
}

/** The estimated position in seconds; never past the duration, never ahead while paused or loading. */
export function estimate(time = now()): number {
  if (!last) return 0;
  let position = last.position;
  if (last.playing && !last.loading) position += (Math.max(0, time - at) / 1000) * rate;
  if (last.duration > 0) position = Math.min(position, last.duration);
  return Math.max(0, position);
}

state.subscribe((value) => follow(value));
