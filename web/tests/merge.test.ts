import { describe, expect, it } from 'vitest';
import { merge, noteLiked, noteRemoved, noteTrack, syncedPart, type Synced, type SyncedPlaylist } from '../src/lib/merge';
import type { Track } from '../src/lib/types';

const t = (n: number): Track => ({ id: `fs:t${n}`, title: `Песня ${n}`, artist: 'Кино' });
const list = (id: string, name: string, tracks: number[], updated: number, extra: Partial<SyncedPlaylist> = {}): SyncedPlaylist => ({
  id,
  name,
  tracks: tracks.map(t),
  created: 1,
  updated,
  ...extra,
});
const copy = (part: Partial<Synced>): Synced => ({
  playlists: [],
  liked: [],
  likedAt: {},
  removed: { liked: {}, playlists: {} },
  orderedAt: 0,
  ...part,
});
const likedIds = (part: Synced) => part.liked.map((track) => track.id.slice(3));
const lists = (part: Synced) => part.playlists.map((entry) => `${entry.name}:${entry.tracks.map((track) => track.id.slice(3)).join(',')}`);

describe('merge', () => {
  // [case, this computer, the service's copy, liked after, playlists after]
  const cases: [string, Synced, Synced, string[], string[]][] = [
    ['likes added on both sides are all kept',
      copy({ liked: [t(1)], likedAt: { 'fs:t1': 10 } }),
      copy({ liked: [t(2)], likedAt: { 'fs:t2': 20 } }),
      ['t2', 't1'], []],
    ['a like removed here stays removed though the service still has it',
      copy({ removed: { liked: { 'fs:t1': 50 }, playlists: {} } }),
      copy({ liked: [t(1), t(2)], likedAt: { 'fs:t1': 10, 'fs:t2': 20 } }),
      ['t2'], []],
    ['a like removed on the other computer is removed here',
      copy({ liked: [t(1), t(2)], likedAt: { 'fs:t1': 10, 'fs:t2': 20 } }),
      copy({ liked: [t(2)], likedAt: { 'fs:t2': 20 }, removed: { liked: { 'fs:t1': 30 }, playlists: {} } }),
      ['t2'], []],
    ['liked again after the removal wins over the tombstone',
      copy({ liked: [t(1)], likedAt: { 'fs:t1': 40 } }),
      copy({ removed: { liked: { 'fs:t1': 30 }, playlists: {} } }),
      ['t1'], []],
    ['a like with no time (made before sync) loses to a removal',
      copy({ liked: [t(1)] }),
      copy({ removed: { liked: { 'fs:t1': 30 }, playlists: {} } }),
      [], []],
    ['offline edits here meet a never-written service copy',
      copy({ liked: [t(3)], playlists: [list('p1', 'Дорога', [1, 2], 5)] }),
      copy({}),
      ['t3'], ['Дорога:t1,t2']],
    ['playlists made on both computers are both kept, new ones here after their neighbour',
      copy({ playlists: [list('b', 'Там', [2], 6), list('a', 'Здесь', [1], 5)] }),
      copy({ playlists: [list('c', 'Третий', [3], 6), list('b', 'Там', [2], 6)] }),
      [], ['Третий:t3', 'Там:t2', 'Здесь:t1']],
    ['the playlists order set by hand last wins',
      copy({ playlists: [list('b', 'Б', [2], 6), list('a', 'А', [1], 5)], orderedAt: 50 }),
      copy({ playlists: [list('a', 'А', [1], 5), list('b', 'Б', [2], 6), list('c', 'В', [3], 7)], orderedAt: 20 }),
      [], ['Б:t2', 'В:t3', 'А:t1']],
    ['a playlist deleted here stays deleted',
      copy({ removed: { liked: {}, playlists: { a: 9 } } }),
      copy({ playlists: [list('a', 'Старый', [1], 5)] }),
      [], []],
    ['a playlist edited after the other computer deleted it survives',
      copy({ playlists: [list('a', 'Новое имя', [1, 2], 12)] }),
      copy({ removed: { liked: {}, playlists: { a: 9 } } }),
      [], ['Новое имя:t1,t2']],
    ['edited on both: the newer name and order, plus the tracks the other side added',
      copy({ playlists: [list('a', 'Старое', [1, 2, 3], 10, { added: { 'fs:t3': 10 } })] }),
      copy({ playlists: [list('a', 'Новое', [2, 1, 4], 20, { added: { 'fs:t4': 20 } })] }),
      [], ['Новое:t2,t1,t4,t3']],
    ['a track taken out on one side stays out, one added on the other comes in',
      copy({ playlists: [list('a', 'Микс', [1, 3], 20, { removed: { 'fs:t2': 20 } })] }),
      copy({ playlists: [list('a', 'Микс', [1, 2, 4], 15, { added: { 'fs:t4': 15 } })] }),
      [], ['Микс:t1,t3,t4']],
    ['a track put back after the other side took it out stays',
      copy({ playlists: [list('a', 'Микс', [1, 2], 30, { added: { 'fs:t2': 30 } })] }),
      copy({ playlists: [list('a', 'Микс', [1], 20, { removed: { 'fs:t2': 20 } })] }),
      [], ['Микс:t1,t2']],
  ];
  it.each(cases)('%s', (_name, mine, theirs, liked, playlists) => {
    const merged = merge(mine, theirs);
    expect(likedIds(merged)).toEqual(liked);
    expect(lists(merged)).toEqual(playlists);
    // The same items whichever side merges.
    const other = merge(theirs, mine);
    expect(new Set(likedIds(other))).toEqual(new Set(liked));
    expect(new Set(lists(other))).toEqual(new Set(playlists));
    // Once the result is on the service, a computer with an older copy ends with exactly it,
    // and the one that pushed it does not push again: no endless back and forth.
    expect(merge(mine, merged)).toEqual(merged);
    expect(merge(theirs, merged)).toEqual(merged);
    expect(merge(merged, merged)).toEqual(merged);
  });

  it('keeps tombstones that still hold something back and drops those that were outlived', () => {
    const merged = merge(
      copy({ liked: [t(1)], likedAt: { 'fs:t1': 40 } }),
      copy({ removed: { liked: { 'fs:t1': 30, 'fs:t9': 5 }, playlists: { gone: 7 } } }),
    );
    expect(merged.removed).toEqual({ liked: { 'fs:t9': 5 }, playlists: { gone: 7 } });
  });

  it('reads a damaged service copy defensively', () => {
    const part = syncedPart({ playlists: [{ id: 'a' }, 5, list('b', 'Есть', [1], 2)], liked: [t(1), { id: 'bad id' }, null], removed: 'x' });
    expect(lists(part)).toEqual(['Есть:t1']);
    expect(likedIds(part)).toEqual(['t1']);
    expect(part.removed).toEqual({ liked: {}, playlists: {} });
    expect(syncedPart(null)).toEqual(copy({}));
  });

  it('notes removals, likes and playlist tracks on a document', () => {
    const doc: Record<string, unknown> = {};
    noteRemoved(doc, 'liked', 'fs:t1', 5);
    noteRemoved(doc, 'playlists', 'p', 6);
    noteLiked(doc, 'fs:t1', 7);
    expect(doc).toEqual({ removed: { liked: {}, playlists: { p: 6 } }, likedAt: { 'fs:t1': 7 } });
    const playlist: Record<string, unknown> = {};
    noteTrack(playlist, 'fs:t2', false, 8);
    noteTrack(playlist, 'fs:t2', true, 9);
    expect(playlist).toEqual({ removed: {}, added: { 'fs:t2': 9 } });
  });
});
