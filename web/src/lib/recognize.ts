// "Which song is this?": a short clip from the microphone ("mic.record"), sent
// to the maker's service ("/api/recognize"). One recording at a time: the
// native recording cannot be stopped, so a cancelled one is left to finish and
// its clip is dropped.

import { get, writable } from 'svelte/store';
import { call } from './bridge';

export interface SongMatch {
  title: string;
  artist: string;
  album: string;
  cover: string;
}

export type ListenState =
  | { phase: 'idle' }
  | { phase: 'listening' }
  | { phase: 'recognising' }
  | { phase: 'found'; match: SongMatch }
  | { phase: 'not-found' }
  | { phase: 'error'; message: string };

export const SECONDS = 9;
export const EMPTY_CLIP = 'Микрофон ничего не записал';

export const listen = writable<ListenState>({ phase: 'idle' });

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const str = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

/** The service's {match: {...} | null}; null when nothing usable was found. */
export function readRecognition(value: unknown): SongMatch | null {
  const match = isObject(value) ? value.match : null;
  if (!isObject(match)) return null;
  const title = str(match.title);
  if (!title) return null;
  return { title, artist: str(match.artist), album: str(match.album), cover: str(match.cover) };
}

/** What to search the music folders for: "artist title". */
export function searchText(match: SongMatch): string {
  return [match.artist, match.title].filter(Boolean).join(' ');
}

// Each start gets a number; a reply for an older number is stale and dropped.
let run = 0;
// The recording still going on, if any (also after a cancel).
let recording: Promise<unknown> | null = null;

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function busy(): boolean {
  const phase = get(listen).phase;
  return phase === 'listening' || phase === 'recognising';
}

/** Starts listening unless a listen is already under way. */
export async function start(): Promise<void> {
  if (busy()) return;
  const mine = ++run;
  listen.set({ phase: 'listening' });
  // A cancelled recording still holds the microphone: wait for it, then record afresh.
  if (recording) await recording.catch(() => {});
  if (mine !== run) return;
  let clip: unknown;
  const pending = call<string>('mic.record', { seconds: SECONDS });
  recording = pending;
  try {
    clip = await pending;
  } catch (error) {
    if (mine === run) listen.set({ phase: 'error', message: message(error) });
    return;
  } finally {
    if (recording === pending) recording = null;
  }
  if (mine !== run) return;
  if (typeof clip !== 'string' || clip === '') {
    listen.set({ phase: 'error', message: EMPTY_CLIP });
    return;
  }
  listen.set({ phase: 'recognising' });
  let reply: unknown;
  try {
    reply = await call('send', { path: '/api/recognize', body: JSON.stringify({ audio: clip, format: 'm4a' }) });
  } catch (error) {
    if (mine === run) listen.set({ phase: 'error', message: message(error) });
    return;
  }
  if (mine !== run) return;
  const match = readRecognition(reply);
  listen.set(match ? { phase: 'found', match } : { phase: 'not-found' });
}

/** Drops the current listen; a late clip or reply is ignored. */
export function cancel(): void {
  run++;
  listen.set({ phase: 'idle' });
}
