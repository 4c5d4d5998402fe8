import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Message } from '../src/lib/bridge';
import {
  BAD_LINK,
  EMPTY_PLAYLIST,
  importLink,
  matchedLabel,
  parseLink,
  readFolderPlaylists,
  readForeign,
  readMatch,
} from '../src/lib/importer';

const track = (n: number) => ({ id: `lc:t${n}`, title: `Песня ${n}`, artist: 'Артист', duration: 200 });

/** Answers calls from a table by method (and path); records what was asked. */
function script(replies: Record<string, (args: any) => unknown>) {
  const calls: Message[] = [];
  setTransport({
    async post(message) {
      calls.push(message);
      const key = message.args.path && `${message.method} ${message.args.path}` in replies ? `${message.method} ${message.args.path}` : message.method;
      const reply = replies[key];
      if (!reply) throw 'unknown method';
      return reply(message.args);
    },
  });
  return calls;
}

afterEach(() => setTransport(null));

describe('parseLink', () => {
  it.each([
    ['https://music.yandex.ru/users/music-blog/playlists/2532', 'users/music-blog/playlists/2532'],
    ['  https://music.yandex.ru/users/a.b_c-d/playlists/1/  ', 'users/a.b_c-d/playlists/1'],
    ['music.yandex.ru/users/ivan/playlists/42?utm_source=share#x', 'users/ivan/playlists/42'],
    ['http://www.music.yandex.com/users/ivan/playlists/42', 'users/ivan/playlists/42'],
    ['https://music.yandex.ru/playlists/lk.1a2b3c4d-e5f6', 'playlist/lk.1a2b3c4d-e5f6'],
    ['users/ivan/playlists/123456789012', 'users/ivan/playlists/123456789012'],
    ['playlist/abcdefgh', 'playlist/abcdefgh'],
  ])('accepts %j', (input, path) => expect(parseLink(input)).toBe(path));

  it.each([
    '',
    '   ',
    'https://example.com/users/ivan/playlists/42', // another site
    'https://music.yandex.ru/album/123', // not a playlist
    'users/ivan/playlists/1234567890123', // 13 digits
    'users/ivan/playlists/', // no number
    'users/iv an/playlists/4', // space in owner
    `users/${'a'.repeat(65)}/playlists/4`, // owner too long
    'playlist/abc', // id shorter than 8
    'playlist/abcdefgh_', // "_" not allowed in an id
    'users/ivan/playlists/4/../../x', // anything after the playlist
    'javascript:alert(1)',
    'file:///users/ivan/playlists/4',
  ])('rejects %j', (input) => expect(parseLink(input)).toBeNull());
});

describe('reading replies', () => {
  it('reads the wrapped and the bare playlist forms, skipping entries it cannot use', () => {
    const wrapped = {
      result: {
        title: 'Летний',
        tracks: [
          { track: { title: 'Один', artists: [{ name: 'А' }, { name: 'Б' }], durationMs: 180000 } },
          { track: { title: '', artists: [{ name: 'А' }] } },
          { id: 5 },
          { track: { title: 'Два', artists: 'В', duration: 61.5 } },
        ],
      },
    };
    expect(readForeign(wrapped)).toEqual({
      title: 'Летний',
      tracks: [
        { title: 'Один', artists: [{ name: 'А' }, { name: 'Б' }], durationMs: 180000 },
        { title: 'Два', artists: [{ name: 'В' }], durationMs: 61500 },
      ],
    });
    expect(readForeign({ tracks: [{ title: 'Три', artists: [] }] })).toEqual({
      title: 'Импортированный плейлист',
      tracks: [{ title: 'Три', artists: [] }],
    });
    for (const bad of [null, 'text', [], { result: {} }, { tracks: 'x' }]) expect(readForeign(bad)).toBeNull();
  });

  it('keeps one match slot per asked entry and counts what it really got', () => {
    // The reply claims 3 matches but one entry is not a playable track and one is missing.
    const reply = { tracks: [track(1), { id: 'bad id', title: 'x' }], matched: 3, total: 3 };
    const match = readMatch(reply, 3);
    expect(match.tracks).toEqual([track(1), null, null]);
    expect(matchedLabel(match)).toBe('Найдено 1 из 3');
    expect(readMatch('nonsense', 2)).toEqual({ tracks: [null, null], matched: 0, total: 2 });
  });

  it('reads folder playlists defensively', () => {
    const list = readFolderPlaylists({
      playlists: [
        { id: 'pl1', name: 'Моя подборка', file: 'mix.m3u8', tracks: [track(1), { id: 'x' }], total: 5, missing: 3 },
        { id: 'pl2', name: '  ', file: 'road.pls', tracks: [], total: 'many' },
        { name: 'no id' },
      ],
    });
    expect(list).toEqual([
      { id: 'pl1', name: 'Моя подборка', file: 'mix.m3u8', tracks: [track(1)], total: 5, missing: 3 },
      { id: 'pl2', name: 'road.pls', file: 'road.pls', tracks: [], total: 0, missing: 0 },
    ]);
    expect(readFolderPlaylists(null)).toEqual([]);
  });
});

describe('importLink', () => {
  it('reads the playlist by its path and matches its tracks in order', async () => {
    const calls = script({
      'yandex.list': () => ({
        result: { title: 'Дорога', tracks: [{ track: { title: 'Один', artists: [{ name: 'А' }], durationMs: 1000 } }, { track: { title: 'Два', artists: [] } }] },
      }),
      send: () => ({ tracks: [null, track(2)], matched: 1, total: 2 }),
    });
    const result = await importLink('https://music.yandex.ru/users/ivan/playlists/7');
    expect(calls[0]).toEqual({ method: 'yandex.list', args: { path: 'users/ivan/playlists/7' } });
    expect(calls[1].args.path).toBe('/api/import/match');
    expect(JSON.parse(calls[1].args.body as string)).toEqual([
      { title: 'Один', artists: [{ name: 'А' }], durationMs: 1000 },
      { title: 'Два', artists: [] },
    ]);
    expect(result.title).toBe('Дорога');
    expect(result.match).toEqual({ tracks: [null, track(2)], matched: 1, total: 2 });
  });

  it('fails with the text to show, without a call for a bad link', async () => {
    const calls = script({});
    await expect(importLink('https://example.com/x')).rejects.toThrow(BAD_LINK);
    expect(calls).toEqual([]);
  });

  it.each([
    ['the playlist does not open', { 'yandex.list': () => Promise.reject('Плейлист не открылся') }, 'Плейлист не открылся'],
    ['the playlist is empty', { 'yandex.list': () => ({ result: { title: 'x', tracks: [] } }) }, EMPTY_PLAYLIST],
    [
      'the module is not running',
      { 'yandex.list': () => ({ tracks: [{ title: 'a' }] }), send: () => Promise.reject('Не запустился модуль музыки') },
      'Не запустился модуль музыки',
    ],
  ])('reports when %s', async (_, replies, text) => {
    script(replies as Record<string, () => unknown>);
    await expect(importLink('playlist/abcdefgh')).rejects.toThrow(text);
  });
});
