// Bringing playlists in: a link to a playlist of the other music service
// (read through "yandex.list", then matched against the music folders), and the
// playlist files found in the music folders ("/api/import/list").

import { call } from './bridge';
import { isTrack, type Track } from './types';

/** What the native side accepts as a playlist path. */
const OWNER = '[A-Za-z0-9._-]{1,64}';
const NUMBER = '[0-9]{1,12}';
const IDENT = '[A-Za-z0-9.-]{8,64}';
const USERS = new RegExp(`^users/(${OWNER})/playlists/(${NUMBER})$`);
const PLAYLIST = new RegExp(`^playlists?/(${IDENT})$`);

export const BAD_LINK =
  'Это не ссылка на плейлист. Подойдёт адрес вида https://music.yandex.ru/users/имя/playlists/3';

/**
 * Turns what the user pasted into the path "yandex.list" takes
 * ("users/<owner>/playlists/<n>" or "playlist/<id>"), or null.
 * Accepts the service's web addresses (with or without scheme, "www.", a query or
 * a fragment) and the bare paths.
 */
export function parseLink(input: string): string | null {
  let text = input.trim();
  if (!text) return null;
  const web = /^(?:https?:\/\/)?(?:www\.)?music\.yandex\.(?:ru|com|by|kz|uz)\/(.*)$/i.exec(text);
  if (web) text = web[1];
  else if (/^[a-z]+:/i.test(text) || text.includes('://')) return null;
  text = text.replace(/[?#].*$/, '').replace(/\/+$/, '');
  const users = USERS.exec(text);
  if (users) return `users/${users[1]}/playlists/${users[2]}`;
  const single = PLAYLIST.exec(text);
  if (single) return `playlist/${single[1]}`;
  return null;
}

/** One entry of the other service's playlist, in the form the matcher takes. */
export interface ForeignTrack {
  title: string;
  artists: { name: string }[];
  durationMs?: number;
}

export interface ForeignPlaylist {
  title: string;
  tracks: ForeignTrack[];
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function readArtists(value: unknown): { name: string }[] {
  if (typeof value === 'string') return value.trim() ? [{ name: value.trim() }] : [];
  if (!Array.isArray(value)) return [];
  const out: { name: string }[] = [];
  for (const entry of value) {
    const name = typeof entry === 'string' ? entry : isObject(entry) && typeof entry.name === 'string' ? entry.name : '';
    if (name.trim()) out.push({ name: name.trim() });
  }
  return out;
}

function readTrack(value: unknown): ForeignTrack | null {
  if (!isObject(value)) return null;
  // Entries come wrapped ({track: {...}}) or bare.
  const inner = isObject(value.track) ? value.track : value;
  const title = typeof inner.title === 'string' ? inner.title.trim() : '';
  if (!title) return null;
  const artists = readArtists(inner.artists ?? inner.artist);
  const out: ForeignTrack = { title, artists };
  if (typeof inner.durationMs === 'number' && Number.isFinite(inner.durationMs) && inner.durationMs > 0)
    out.durationMs = Math.round(inner.durationMs);
  else if (typeof inner.duration === 'number' && Number.isFinite(inner.duration) && inner.duration > 0)
    out.durationMs = Math.round(inner.duration * 1000);
  return out;
}

/**
 * Reads the other service's reply: {result: {title, tracks}} or a bare {title, tracks}.
 * Entries without a title are skipped (they cannot be matched anyway); null when
 * the reply has no list of tracks at all.
 */
export function readForeign(value: unknown): ForeignPlaylist | null {
  const body = isObject(value) && isObject(value.result) ? value.result : value;
  if (!isObject(body) || !Array.isArray(body.tracks)) return null;
  const tracks: ForeignTrack[] = [];
  for (const entry of body.tracks) {
    const track = readTrack(entry);
    if (track) tracks.push(track);
  }
  const title = typeof body.title === 'string' && body.title.trim() ? body.title.trim() : 'Импортированный плейлист';
  return { title, tracks };
}

export interface MatchResult {
  /** One per asked entry, in order; null where the music folders have nothing. */
  tracks: (Track | null)[];
  matched: number;
  total: number;
}

/** Reads the matcher's reply; the counts are recomputed so the page never shows numbers the list does not bear out. */
export function readMatch(value: unknown, asked: number): MatchResult {
  const list = isObject(value) && Array.isArray(value.tracks) ? value.tracks : [];
  const tracks: (Track | null)[] = [];
  for (let i = 0; i < asked; i++) tracks.push(isTrack(list[i]) ? (list[i] as Track) : null);
  return { tracks, matched: tracks.filter(Boolean).length, total: asked };
}

export interface FolderPlaylist {
  id: string;
  name: string;
  file: string;
  tracks: Track[];
  total: number;
  missing: number;
}

export function readFolderPlaylists(value: unknown): FolderPlaylist[] {
  const list = isObject(value) && Array.isArray(value.playlists) ? value.playlists : [];
  const out: FolderPlaylist[] = [];
  for (const entry of list) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    const tracks = Array.isArray(entry.tracks) ? entry.tracks.filter(isTrack) : [];
    const file = typeof entry.file === 'string' ? entry.file : '';
    const name = typeof entry.name === 'string' && entry.name.trim() ? entry.name.trim() : file || 'Плейлист';
    const total = typeof entry.total === 'number' && entry.total >= tracks.length ? entry.total : tracks.length;
    const missing = typeof entry.missing === 'number' && entry.missing >= 0 ? entry.missing : Math.max(0, total - tracks.length);
    out.push({ id: entry.id, name, file, tracks, total, missing });
  }
  return out;
}

export interface LinkImport {
  title: string;
  foreign: ForeignTrack[];
  match: MatchResult;
}

export const EMPTY_PLAYLIST = 'В плейлисте нет треков';
export const UNREADABLE = 'Плейлист не открылся';

/**
 * The whole link import: read the playlist, then match it against the music
 * folders. Throws an Error with the text to show; a bad link throws before any call.
 */
export async function importLink(input: string): Promise<LinkImport> {
  const path = parseLink(input);
  if (!path) throw new Error(BAD_LINK);
  const foreign = readForeign(await call('yandex.list', { path }));
  if (!foreign) throw new Error(UNREADABLE);
  if (foreign.tracks.length === 0) throw new Error(EMPTY_PLAYLIST);
  const reply = await call('send', { path: '/api/import/match', body: JSON.stringify(foreign.tracks) });
  return { title: foreign.title, foreign: foreign.tracks, match: readMatch(reply, foreign.tracks.length) };
}

export async function folderPlaylists(): Promise<FolderPlaylist[]> {
  return readFolderPlaylists(await call('api', { path: '/api/import/list' }));
}

/** "Найдено 8 из 10". */
export function matchedLabel(match: { matched: number; total: number }): string {
  return `Найдено ${match.matched} из ${match.total}`;
}
