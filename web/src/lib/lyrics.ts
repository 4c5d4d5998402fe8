// Lyrics of the playing track, read through the bridge once per track and kept
// for the rest of the session (switching screens must not ask again).

import { call } from './bridge';

export interface LyricLine {
  time: number;
  text: string;
}

export interface Lyrics {
  plain: string;
  synced: string;
  /** Timed lines in time order; empty for lyrics without time stamps. */
  lines: LyricLine[];
}

export interface LyricsQuery {
  id: string;
  title?: string;
  artist?: string;
  duration?: number;
}

/** The api path for one track; title, artist and duration let the module match a track of another service. */
export function lyricsPath(track: LyricsQuery): string {
  const duration = typeof track.duration === 'number' && Number.isFinite(track.duration) ? track.duration : 0;
  return (
    `/api/lyrics?id=${encodeURIComponent(track.id)}` +
    `&duration=${encodeURIComponent(String(Math.round(duration * 1000) / 1000))}` +
    `&title=${encodeURIComponent(track.title ?? '')}` +
    `&artist=${encodeURIComponent(track.artist ?? '')}`
  );
}

/** Keeps well-formed lines and puts them in time order (equal stamps keep their written order). */
export function normalizeLines(value: unknown): LyricLine[] {
  if (!Array.isArray(value)) return [];
  const lines: LyricLine[] = [];
  for (const entry of value) {
    if (typeof entry !== 'object' || entry === null) continue;
    const { time, text } = entry as { time?: unknown; text?: unknown };
    if (typeof time !== 'number' || !Number.isFinite(time)) continue;
    lines.push({ time: Math.max(0, time), text: typeof text === 'string' ? text : '' });
  }
  // Array.prototype.sort is stable, so lines sharing a stamp stay as written.
  return lines.sort((a, b) => a.time - b.time);
}

/** Reads a reply defensively: a missing field means "none", never an exception in the screen. */
export function parseLyrics(reply: unknown): Lyrics {
  const value = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  return {
    plain: typeof value.plain === 'string' ? value.plain : '',
    synced: typeof value.synced === 'string' ? value.synced : '',
    lines: normalizeLines(value.lines),
  };
}

export const hasLyrics = (lyrics: Lyrics) => lyrics.lines.length > 0 || lyrics.plain.trim() !== '';

const MAX = 100;
const cache = new Map<string, Promise<Lyrics>>();

/** Lyrics for a track, asked once per id; a failure is not kept, so the next visit asks again. */
export function fetchLyrics(track: LyricsQuery): Promise<Lyrics> {
  const known = cache.get(track.id);
  if (known) return known;
  const pending = call('api', { path: lyricsPath(track) })
    .then(parseLyrics)
    .then((found) => (hasLyrics(found) ? found : ownLyrics(track, found)))
    .catch((error) => {
      cache.delete(track.id);
      throw error;
    });
  cache.set(track.id, pending);
  if (cache.size > MAX) cache.delete(cache.keys().next().value as string);
  return pending;
}

async function signedIn(): Promise<boolean> {
  try {
    return (await call<boolean>('auth.get')) === true;
  } catch {
    return false;
  }
}

/**
 * Lyrics that another computer of the account found in its music folders (the
 * service's "own=1" form), for a track this computer has none for; `fallback`
 * when there are none or the service cannot be asked.
 */
async function ownLyrics(track: LyricsQuery, fallback: Lyrics): Promise<Lyrics> {
  if (!track.title || !(await signedIn())) return fallback;
  try {
    const found = parseLyrics(await call('api', { path: lyricsPath(track) + '&own=1' }));
    return hasLyrics(found) ? found : fallback;
  } catch {
    return fallback;
  }
}

const contributed = new Set<string>();

/**
 * Hands the lyrics of a track from this computer's music folders to the account,
 * so its other computers can show them; once per track and run, silently.
 */
export async function contributeLyrics(track: LyricsQuery & { lyrics?: boolean }): Promise<void> {
  if (track.lyrics !== true || !track.title || contributed.has(track.id)) return;
  contributed.add(track.id);
  try {
    if (!(await signedIn())) {
      contributed.delete(track.id);
      return;
    }
    const found = parseLyrics(await call('api', { path: lyricsPath(track) }));
    if (!hasLyrics(found)) return;
    const body = { artist: track.artist ?? '', title: track.title, plain: found.plain, synced: found.synced };
    await call('send', { path: '/api/lyrics', body: JSON.stringify(body) });
  } catch {
    // Lyrics are a nicety; the next run tries again.
    contributed.delete(track.id);
  }
}

/** Forgets everything asked so far (tests). */
export function clearLyricsCache(): void {
  cache.clear();
  contributed.clear();
}

/**
 * Index of the line being sung at `position`: the last line whose time is at
 * or before it, or -1 before the first line. `lines` must be in time order
 * (as normalizeLines leaves them). Binary search, since this runs every frame.
 */
export function currentLine(lines: readonly LyricLine[], position: number): number {
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (lines[mid].time <= position) low = mid + 1;
    else high = mid;
  }
  return low - 1;
}
