// Typed reads of the music module's paths (docs/music-module.md), all through
// the bridge's "api" call. Replies are checked loosely: lists that are missing
// or malformed become empty lists, tracks the player would refuse are dropped.

import { BridgeError, call } from './bridge';
import { isTrack, type Album, type Artist, type Track } from './types';

/** The module's own text when it is not running; the bridge passes it as it is. */
export const NOT_STARTED = 'Не запустился модуль музыки';

export function api<T>(path: string): Promise<T> {
  return call<T>('api', { path });
}

export function query(params: Record<string, string | number | undefined>): string {
  const parts: string[] = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === '') continue;
    parts.push(`${key}=${encodeURIComponent(String(value))}`);
  }
  return parts.length ? '?' + parts.join('&') : '';
}

function list<T>(value: unknown, keep: (item: unknown) => item is T): T[] {
  return Array.isArray(value) ? value.filter(keep) : [];
}

const tracksOf = (value: unknown) => list<Track>(value, isTrack);

function isEntity(value: unknown): value is { id: string } {
  return typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string';
}
const albumsOf = (value: unknown) => list<Album>(value, isEntity as (v: unknown) => v is Album);
const artistsOf = (value: unknown) => list<Artist>(value, isEntity as (v: unknown) => v is Artist);

function num(value: unknown, fallback = 0): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export interface Releases {
  albums: Album[];
  total: number;
}

export async function releases(limit = 100, offset = 0): Promise<Releases> {
  const reply = await api<{ albums?: unknown; total?: unknown }>('/api/releases' + query({ limit, offset }));
  const albums = albumsOf(reply?.albums);
  return { albums, total: num(reply?.total, albums.length) };
}

export interface AlbumPage {
  album: Album | null;
  tracks: Track[];
}

export async function album(id: string): Promise<AlbumPage> {
  const reply = await api<{ album?: unknown; tracks?: unknown }>('/api/releases' + query({ id }));
  return { album: isEntity(reply?.album) ? (reply.album as Album) : null, tracks: tracksOf(reply?.tracks) };
}

export interface ArtistPage {
  id: string;
  name: string;
  cover: string;
  tracks: Track[];
  albums: Album[];
  count: number;
}

export async function artist(id: string): Promise<ArtistPage> {
  const reply = await api<Record<string, unknown>>('/api/artists/' + encodeURIComponent(id));
  const tracks = tracksOf(reply?.tracks);
  return {
    id: typeof reply?.id === 'string' ? reply.id : id,
    name: typeof reply?.name === 'string' ? reply.name : '',
    cover: typeof reply?.cover === 'string' ? reply.cover : '',
    tracks,
    albums: albumsOf(reply?.albums),
    count: num(reply?.count, tracks.length),
  };
}

/** All tracks of an artist, by artist id. */
export async function artistTracks(id: string, limit = 500): Promise<{ tracks: Track[]; total: number }> {
  const reply = await api<{ tracks?: unknown; total?: unknown }>('/api/artist/tracks' + query({ id, limit }));
  const tracks = tracksOf(reply?.tracks);
  return { tracks, total: num(reply?.total, tracks.length) };
}

export async function related(id: string, limit = 30): Promise<Track[]> {
  const reply = await api<{ tracks?: unknown }>('/api/related' + query({ id, limit }));
  return tracksOf(reply?.tracks);
}

export interface SearchResult {
  tracks: Track[];
  artists: Artist[];
  albums: Album[];
  total: number;
}

export async function search(text: string, limit = 50): Promise<SearchResult> {
  const reply = await api<Record<string, unknown>>('/api/search' + query({ q: text, limit }));
  const tracks = tracksOf(reply?.tracks);
  return { tracks, artists: artistsOf(reply?.artists), albums: albumsOf(reply?.albums), total: num(reply?.total, tracks.length) };
}

export type LibraryState =
  | { kind: 'ok' }
  | { kind: 'empty' }
  | { kind: 'not-started'; message: string }
  | { kind: 'error'; message: string };

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function isNotStarted(error: unknown): boolean {
  return error instanceof BridgeError ? error.message.includes(NOT_STARTED) : message(error).includes(NOT_STARTED);
}

/**
 * Whether there is music to show. No albums is not yet "empty": tracks without an
 * album tag are music too, so then a search for a common letter decides.
 */
export async function libraryState(): Promise<LibraryState> {
  try {
    const first = await releases(1, 0);
    if (first.total > 0 || first.albums.length > 0) return { kind: 'ok' };
    // An empty query answers nothing by design. A single letter falls back to matching
    // inside words, so a handful of common vowels and digits finds any title there is.
    const probes = ['e', 'a', 'o', 'i', 'u', 'y', 'е', 'а', 'о', 'и', 'я', 'у', '1', '0', '2'];
    const found = await Promise.all(probes.map((probe) => search(probe, 1)));
    if (found.some((result) => result.total > 0 || result.tracks.length > 0)) return { kind: 'ok' };
    return { kind: 'empty' };
  } catch (error) {
    if (isNotStarted(error)) return { kind: 'not-started', message: message(error) };
    return { kind: 'error', message: message(error) };
  }
}

/** A length in words: "42 мин", "1 ч 5 мин". */
export function longTime(seconds: number | undefined): string {
  const minutes = Math.max(0, Math.round((seconds ?? 0) / 60));
  if (minutes < 60) return `${minutes} мин`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `${hours} ч ${rest} мин` : `${hours} ч`;
}

/** Shuffled copy (Fisher–Yates). */
export function shuffled<T>(items: T[], random: () => number = Math.random): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
