// When the playing position needs drawing again. A player left playing for hours
// must leave the machine alone: the seek bar moves only when its fill would cover
// another pixel or the clock shows another second, each at its own time from a
// timer, never a loop that runs every frame. A hidden window draws nothing; it
// catches up once it is shown again.

/** Position redraws so far, for the window's tests (not a timing: a count). */
export const redraws = { bar: 0, lyrics: 0 };

declare global {
  interface Window {
    __lumiRedraws?: typeof redraws;
  }
}

if (typeof window !== 'undefined') window.__lumiRedraws = redraws;

/** The pixel of a `width` px bar the fill ends on at `position` of `duration`. */
export function pixelOf(position: number, duration: number, width: number): number {
  if (!(duration > 0) || !(width > 0)) return 0;
  return Math.floor((Math.min(Math.max(position, 0), duration) / duration) * width);
}

/** Whether going from `shown` to `next` changes anything the bar draws: a pixel or the clock's second. */
export function changes(shown: number, next: number, duration: number, width: number): boolean {
  return Math.floor(next) !== Math.floor(shown) || pixelOf(next, duration, width) !== pixelOf(shown, duration, width);
}

// A timer may fire a little early; this much past the boundary makes sure it was crossed.
const MARGIN_MS = 4;
// Never sooner than this, however narrow the step (a very short track on a wide bar).
const MIN_MS = 16;

/**
 * Milliseconds from `position` until the next pixel boundary of the bar or the next
 * whole second, whichever comes first, at `rate` seconds of track per second.
 * `null` once nothing more will change (at or past the end).
 */
export function nextRedraw(position: number, duration: number, width: number, rate = 1): number | null {
  const speed = Number.isFinite(rate) && rate > 0 ? rate : 1;
  let target = Math.floor(position) + 1;
  if (duration > 0) {
    if (position >= duration) return null;
    if (width > 0) {
      const pixel = duration / width;
      const next = (pixelOf(position, duration, width) + 1) * pixel;
      if (next < target) target = next;
    }
    target = Math.min(target, duration);
  }
  // Rounded up to whole ms (less a hair of float noise), then the margin.
  const ms = Math.ceil(((target - position) / speed) * 1000 - 1e-6) + MARGIN_MS;
  return Math.max(MIN_MS, ms);
}

/** Whether the page is on screen now (a hidden or minimised window is not). */
export function pageShown(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

/** Calls `changed(shown)` whenever the page is hidden or shown again; returns the way to stop. */
export function onVisibility(changed: (shown: boolean) => void): () => void {
  if (typeof document === 'undefined') return () => {};
  const handler = () => changed(pageShown());
  document.addEventListener('visibilitychange', handler);
  return () => document.removeEventListener('visibilitychange', handler);
}
