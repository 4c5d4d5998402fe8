// Merging two copies of the library item by item (this computer's and the one on
// the maker's service), so that edits made on two computers at once both survive.
//
// A removal is kept as a tombstone (id → time) beside the items, never as a mere
// absence: the other copy, which still has the item, must not bring it back. An
// item outlives a tombstone only when it was added again after the removal.
// Times are milliseconds since 1970 from the computer that made the change.

import { isTrack, type Track } from './types';

export type Stamps = Record<string, number>;

/** What the library keeps for merging, beside its playlists and liked tracks. */
export interface Removed {
  liked: Stamps;
  playlists: Stamps;
}

export interface SyncedPlaylist {
  id: string;
  name: string;
  tracks: Track[];
  created: number;
  updated: number;
  /** Tracks taken out of this playlist, and put in: track id → time. */
  removed?: Stamps;
  added?: Stamps;
  [key: string]: unknown;
}

/** The part of the library that travels between computers (settings stay on each). */
export interface Synced {
  playlists: SyncedPlaylist[];
  liked: Track[];
  /** When each liked track was liked (the newest like). */
  likedAt: Stamps;
  removed: Removed;
  /** When the playlists were last put in another order by hand (0: never). */
  orderedAt: number;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function readStamps(value: unknown): Stamps {
  const out: Stamps = {};
  if (!isObject(value)) return out;
  for (const [id, time] of Object.entries(value)) if (typeof time === 'number' && Number.isFinite(time)) out[id] = time;
  return out;
}

/** The synced part of a library document (this computer's or the service's copy); defensive. */
export function syncedPart(doc: unknown): Synced {
  const value = isObject(doc) ? doc : {};
  const removed = isObject(value.removed) ? value.removed : {};
  const playlists = Array.isArray(value.playlists)
    ? value.playlists.filter(
        (entry): entry is SyncedPlaylist =>
          isObject(entry) && typeof entry.id === 'string' && typeof entry.name === 'string' && Array.isArray(entry.tracks),
      )
    : [];
  return {
    playlists: playlists.map((list) => ({
      ...list,
      tracks: list.tracks.filter(isTrack),
      created: typeof list.created === 'number' ? list.created : 0,
      updated: typeof list.updated === 'number' ? list.updated : 0,
    })),
    liked: Array.isArray(value.liked) ? value.liked.filter(isTrack) : [],
    likedAt: readStamps(value.likedAt),
    removed: { liked: readStamps(removed.liked), playlists: readStamps(removed.playlists) },
    orderedAt: typeof value.orderedAt === 'number' && Number.isFinite(value.orderedAt) ? value.orderedAt : 0,
  };
}

function newest(a: Stamps, b: Stamps): Stamps {
  const out: Stamps = { ...a };
  for (const [id, time] of Object.entries(b)) out[id] = Math.max(out[id] ?? -Infinity, time);
  return out;
}

/** Ids in `first`'s order, with those only in `second` each put after its predecessor there. */
function unionOrder(first: string[], second: string[]): string[] {
  const out = [...first];
  const have = new Set(first);
  let after = -1;
  for (const id of second) {
    const at = out.indexOf(id);
    if (at >= 0) {
      after = at;
      continue;
    }
    out.splice(after + 1, 0, id);
    have.add(id);
    after += 1;
  }
  return out;
}

function mergeTracks(winner: SyncedPlaylist, loser: SyncedPlaylist): SyncedPlaylist {
  const removed = newest(readStamps(winner.removed), readStamps(loser.removed));
  const added = newest(readStamps(winner.added), readStamps(loser.added));
  const alive = (id: string) => !(id in removed) || (added[id] ?? -Infinity) > removed[id];
  const tracks = winner.tracks.filter((track) => alive(track.id));
  const have = new Set(tracks.map((track) => track.id));
  for (const track of loser.tracks) {
    if (have.has(track.id) || !alive(track.id)) continue;
    tracks.push(track);
    have.add(track.id);
  }
  for (const id of have) delete removed[id];
  const merged: SyncedPlaylist = { ...winner, tracks, updated: Math.max(winner.updated, loser.updated) };
  delete merged.removed;
  delete merged.added;
  if (Object.keys(removed).length) merged.removed = removed;
  if (Object.keys(added).length) merged.added = added;
  return merged;
}

/**
 * Merges this computer's copy with the service's. Both sides' additions and
 * removals survive; for a playlist edited on both, the newer edit's name and
 * order win and the other side's added tracks join at the end.
 */
export function merge(mine: Synced, theirs: Synced): Synced {
  const removed: Removed = {
    liked: newest(mine.removed.liked, theirs.removed.liked),
    playlists: newest(mine.removed.playlists, theirs.removed.playlists),
  };
  const likedAt = newest(mine.likedAt, theirs.likedAt);

  // Liked: kept unless removed at or after its newest like (a like with no time is old).
  const tracks = new Map<string, Track>();
  for (const track of [...theirs.liked, ...mine.liked]) tracks.set(track.id, track);
  // The service's order is the base, so that two computers end with the same order.
  const likedOrder = unionOrder(
    theirs.liked.map((track) => track.id),
    mine.liked.map((track) => track.id),
  );
  const liked = likedOrder
    .filter((id) => !(id in removed.liked) || (likedAt[id] ?? -Infinity) > removed.liked[id])
    .map((id) => tracks.get(id)!);
  // Newest like first, as on one computer; equal or unknown times keep the order above.
  const position = new Map(liked.map((track, index) => [track.id, index]));
  liked.sort((a, b) => (likedAt[b.id] ?? 0) - (likedAt[a.id] ?? 0) || position.get(a.id)! - position.get(b.id)!);

  // Playlists: kept unless removed at or after their last edit.
  const mineById = new Map(mine.playlists.map((list) => [list.id, list]));
  const theirsById = new Map(theirs.playlists.map((list) => [list.id, list]));
  const mineIds = mine.playlists.map((list) => list.id);
  const theirIds = theirs.playlists.map((list) => list.id);
  // The order last set by hand wins; otherwise the service's, with this computer's new ones added.
  const order = mine.orderedAt > theirs.orderedAt ? unionOrder(mineIds, theirIds) : unionOrder(theirIds, mineIds);
  const playlists: SyncedPlaylist[] = [];
  for (const id of order) {
    const a = mineById.get(id);
    const b = theirsById.get(id);
    const list = a && b ? (a.updated > b.updated ? mergeTracks(a, b) : mergeTracks(b, a)) : (a ?? b)!;
    if (id in removed.playlists && removed.playlists[id] >= list.updated) continue;
    playlists.push(list);
  }
  // A tombstone whose item came back (added again later) has done its work.
  for (const track of liked) if (track.id in removed.liked) delete removed.liked[track.id];
  for (const list of playlists) if (list.id in removed.playlists) delete removed.playlists[list.id];
  return { playlists, liked, likedAt, removed, orderedAt: Math.max(mine.orderedAt, theirs.orderedAt) };
}

/** Whether two synced parts hold the same items in the same order. */
export function sameSynced(a: Synced, b: Synced): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function stamps(holder: Record<string, unknown>, name: string): Stamps {
  if (!isObject(holder[name])) holder[name] = {};
  return holder[name] as Stamps;
}

/** Records in a library document (being changed) that a liked track or a playlist was removed. */
export function noteRemoved(doc: Record<string, unknown>, kind: keyof Removed, id: string, now = Date.now()): void {
  stamps(stamps(doc, 'removed') as Record<string, unknown>, kind)[id] = now;
}

/** Records that a track was liked (again): the like outlives an older removal. */
export function noteLiked(doc: Record<string, unknown>, id: string, now = Date.now()): void {
  stamps(doc, 'likedAt')[id] = now;
  const removed = isObject(doc.removed) && isObject(doc.removed.liked) ? (doc.removed.liked as Stamps) : null;
  if (removed) delete removed[id];
}

/** Records a track put into (`added`) or taken out of a playlist. */
export function noteTrack(list: Record<string, unknown>, id: string, added: boolean, now = Date.now()): void {
  stamps(list, added ? 'added' : 'removed')[id] = now;
  if (added && isObject(list.removed)) delete (list.removed as Stamps)[id];
}

/** Records that the playlists were put in another order by hand. */
export function noteOrder(doc: Record<string, unknown>, now = Date.now()): void {
  doc.orderedAt = now;
}
