// The playing mark's beat. A CSS animation, even one that moves in steps, makes
// WebKit restyle the mark on every frame for as long as it runs; one shared timer
// that moves every mark a few times a second costs only those few changes. The
// timer runs only while a mark is on the page and the page is shown.
import { onVisibility, pageShown } from './redraw';

/** Time between two positions of the mark. */
export const BEAT_MS = 400;
/** Positions the mark cycles through (the CSS draws each `data-beat`). */
export const BEATS = 3;

type Marked = { setAttribute(name: string, value: string): void };

const marks = new Set<Marked>();
let step = 0;
let timer: ReturnType<typeof setInterval> | null = null;
let stopWatching: (() => void) | null = null;

function still(): boolean {
  return typeof matchMedia !== 'undefined' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function paint(mark: Marked) {
  mark.setAttribute('data-beat', String(step));
}

function update() {
  const wanted = marks.size > 0 && pageShown() && !still();
  if (wanted && !timer) {
    timer = setInterval(() => {
      step = (step + 1) % BEATS;
      marks.forEach(paint);
    }, BEAT_MS);
  } else if (!wanted && timer) {
    clearInterval(timer);
    timer = null;
  }
  if (marks.size > 0 && !stopWatching) stopWatching = onVisibility(update);
  else if (marks.size === 0 && stopWatching) {
    stopWatching();
    stopWatching = null;
  }
}

/** Svelte action: `node` moves with the beat while it is on the page. */
export function beat(node: Marked): { destroy(): void } {
  marks.add(node);
  paint(node);
  update();
  return {
    destroy() {
      marks.delete(node);
      update();
    },
  };
}

/** Whether the timer runs (for tests). */
export function beating(): boolean {
  return timer !== null;
}
