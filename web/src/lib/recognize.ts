// "Which song is this?": a short clip from the microphone ("mic.record"), sent
// to the maker's service ("/api/recognize"). One recording at a time: the
// native recording cannot be stopped, so a cancelled one is left to finish and
// its clip is dropped.

import { get, writable } from 'svelte/store';
import { call } from './bridge';
import { search } from './music';
import { queue } from './player';
import { isTrack, type Track } from './types';

export interface SongMatch {
  title: string;
  artist: string;
  album: string;
  cover: string;
  /** Where the clip starts in the track, in seconds (may be a little below 0). */
  offset?: number;
  /** The track's length as the catalogue knows it. */
  durationMs?: number;
}

export type ListenState =
  | { phase: 'idle' }
  /** `since`: when the recording started (Date.now()), for its progress. */
  | { phase: 'listening'; since?: number }
  | { phase: 'recognising' }
  /** `local`: the same track in the music folders, once looked for (null: not there). */
  | { phase: 'found'; match: SongMatch; local?: Track | null }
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
  const found: SongMatch = { title, artist: str(match.artist), album: str(match.album), cover: str(match.cover) };
  if (typeof match.offset === 'number' && Number.isFinite(match.offset)) found.offset = match.offset;
  if (typeof match.durationMs === 'number' && match.durationMs > 0) found.durationMs = match.durationMs;
  return found;
}

// Titles and names compared the way a listener would: case, "ё" and spacing aside.
const fold = (text: string) => text.normalize('NFKC').toLocaleLowerCase('ru').replace(/ё/g, 'е').replace(/\s+/g, ' ').trim();

/**
 * The match's own track in the music folders: same title, and same artist when the
 * match names one; of several, the one whose length is nearest. Null when there is
 * none or the module cannot say.
 */
export async function findLocal(match: SongMatch): Promise<Track | null> {
  let tracks: Track[];
  try {
    tracks = (await search(searchText(match), 50)).tracks;
  } catch {
    return null;
  }
  const title = fold(match.title);
  const artist = fold(match.artist);
  const same = tracks.filter(
    (track) => fold(track.title) === title && (!artist || fold(track.artist ?? '') === artist),
  );
  if (same.length === 0) return null;
  const length = (match.durationMs ?? 0) / 1000;
  const distance = (track: Track) => (length > 0 && track.duration ? Math.abs(track.duration - length) : 0);
  return same.reduce((best, track) => (distance(track) < distance(best) ? track : best));
}

/** Plays the local track from where the clip was heard. */
export async function playMatch(track: Track, offset = 0): Promise<void> {
  if (!isTrack(track)) return;
  const limit = track.duration && track.duration > 1 ? track.duration - 1 : Infinity;
  const position = Math.min(Math.max(0, offset), limit);
  queue.set([track]);
  await call('player.setQueue', { tracks: [track], index: 0, position, play: true });
}

/** The texts of a listen that ended without a song: a heading and what to do. */
export function explain(state: ListenState): { title: string; text: string } | null {
  if (state.phase === 'not-found')
    return {
      title: 'Не удалось узнать песню',
      text: 'Этой песни нет в каталоге, или музыку было плохо слышно. Попробуйте ещё раз ближе к источнику звука.',
    };
  if (state.phase !== 'error') return null;
  const message = state.message;
  if (message === 'Нет связи с сервером' || message.startsWith('Сервер ответил') || message === 'Ошибка сервера')
    return { title: 'Сервис распознавания недоступен', text: `${message}. Проверьте подключение и попробуйте ещё раз.` };
  if (message === 'Сервер не принял токен')
    return { title: 'Нужен вход в аккаунт', text: 'Войдите в аккаунт Lumitone, чтобы узнавать песни.' };
  if (/микрофон/i.test(message)) return { title: 'Микрофон недоступен', text: message };
  return { title: 'Не получилось', text: message };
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
  listen.set({ phase: 'listening', since: Date.now() });
  // A cancelled recording still holds the microphone: wait for it, then record afresh.
  if (recording) await recording.catch(() => {});
  if (mine !== run) return;
  // The recording starts now, after any wait for the old one.
  listen.set({ phase: 'listening', since: Date.now() });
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
  if (!match) return;
  const local = await findLocal(match);
  if (mine === run) listen.set({ phase: 'found', match, local });
}

/** Drops the current listen; a late clip or reply is ignored. */
export function cancel(): void {
  run++;
  listen.set({ phase: 'idle' });
}
