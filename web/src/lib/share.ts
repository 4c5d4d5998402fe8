// Sharing through the maker's service: a track, album or playlist is posted as the
// page has its tracks, and the link "lumitone://share/<id>" is copied. Opening such
// a link reads the item back and matches its tracks against this computer's music
// folders, so they play where the listener has them.

import { call } from './bridge';
import { isTrack, type Track } from './types';

export type ShareKind = 'track' | 'album' | 'playlist';

export interface SharedItem {
  kind: ShareKind;
  title: string;
  tracks: Track[];
}

export interface OpenedShare extends SharedItem {
  /** One per shared track, in order: this computer's copy, or null where the folders have none. */
  local: (Track | null)[];
}

export const NEED_ACCOUNT = 'Чтобы делиться ссылками, войдите в аккаунт';
export const BAD_SHARE = 'Ссылка повреждена или устарела';
const PREFIX = 'lumitone://share/';
const ID = /^[A-Za-z0-9_-]{22}$/;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The share id of a "lumitone://share/<id>" link, or null. */
export function shareId(url: string): string | null {
  if (!url.startsWith(PREFIX)) return null;
  const id = url.slice(PREFIX.length).replace(/\/$/, '');
  return ID.test(id) ? id : null;
}

/** Posts the item and copies its link; resolves with the link. Rejects with the text to show. */
export async function share(item: SharedItem): Promise<string> {
  let signedIn = false;
  try {
    signedIn = (await call<boolean>('auth.get')) === true;
  } catch {
    signedIn = false;
  }
  if (!signedIn) throw new Error(NEED_ACCOUNT);
  const tracks = item.tracks.filter(isTrack);
  const reply = await call('send', { path: '/api/share', body: JSON.stringify({ kind: item.kind, title: item.title, tracks }) });
  const id = isObject(reply) && typeof reply.id === 'string' && ID.test(reply.id) ? reply.id : '';
  if (!id) throw new Error('Сервер не выдал ссылку');
  const link = PREFIX + id;
  await call('share.text', { text: link });
  return link;
}

/** Reads a shared item and finds its tracks in the music folders. */
export async function openShare(id: string): Promise<OpenedShare> {
  if (!ID.test(id)) throw new Error(BAD_SHARE);
  const reply = await call('api', { path: `/api/share/${id}` });
  const body = isObject(reply) && isObject(reply.share) ? reply.share : null;
  if (!body || !Array.isArray(body.tracks)) throw new Error(BAD_SHARE);
  const kind: ShareKind = body.kind === 'album' || body.kind === 'playlist' ? body.kind : 'track';
  const tracks = body.tracks.filter(isTrack);
  const title = typeof body.title === 'string' && body.title.trim() ? body.title.trim() : tracks[0]?.title ?? 'Без названия';
  let local: (Track | null)[] = tracks.map(() => null);
  if (tracks.length) {
    const asked = tracks.map((track) => {
      const entry: { title: string; artists: { name: string }[]; durationMs?: number } = {
        title: track.title,
        artists: track.artist ? [{ name: track.artist }] : [],
      };
      if (typeof track.duration === 'number' && track.duration > 0) entry.durationMs = Math.round(track.duration * 1000);
      return entry;
    });
    try {
      const matched = await call('send', { path: '/api/import/match', body: JSON.stringify(asked) });
      const list = isObject(matched) && Array.isArray(matched.tracks) ? matched.tracks : [];
      local = tracks.map((_, index) => (isTrack(list[index]) ? (list[index] as Track) : null));
    } catch {
      // Shown all the same; nothing of it plays here.
    }
  }
  return { kind, title, tracks, local };
}
