import { afterEach, describe, expect, it } from 'vitest';
import * as music from '../src/lib/music';
import { scripted, type Scripted } from './scripted';

let host: Scripted | null = null;
afterEach(() => host?.uninstall());

const album = { id: 'alAAAAAAAAAAAAAAAA', title: 'Альбом', artist: 'Артист', artistId: 'arAAAAAAAAAAAAAAAA', year: 2024, tracks: 2, duration: 300, cover: '' };
const track = { id: 'lc:kj474GC1H9n0OgKpvDDjZA', title: 'Песня', artist: 'Артист' };

/** The module with a library: `albums` albums, and tracks found by any search when `tracks` is true. */
function library(albums: number, tracks: boolean) {
  return (args: Record<string, unknown>) => {
    const path = String(args.path);
    if (path.startsWith('/api/releases')) return { albums: albums ? [album] : [], total: albums };
    if (path.startsWith('/api/search')) {
      const q = new URL('http://x' + path).searchParams.get('q') ?? '';
      // Like the module: an empty query answers nothing.
      const hit = tracks && q !== '' && 'песня'.includes(q);
      return { query: q, tracks: hit ? [track] : [], artists: [], albums: [], total: hit ? 1 : 0 };
    }
    throw new Error('unexpected path ' + path);
  };
}

describe('libraryState', () => {
  it.each([
    ['albums', library(3, true), 'ok'],
    ['tracks without any album', library(0, true), 'ok'],
    ['nothing at all', library(0, false), 'empty'],
    ['the module not running', { error: 'Не запустился модуль музыки' }, 'not-started'],
    ['another failure', { error: 'Нет связи с приложением' }, 'error'],
  ] as const)('tells apart %s', async (_name, api, kind) => {
    host = scripted({ api });
    const state = await music.libraryState();
    expect(state.kind).toBe(kind);
    if (kind === 'not-started') expect(state).toEqual({ kind, message: 'Не запустился модуль музыки' });
  });

  it('asks no search when the library has albums', async () => {
    host = scripted({ api: library(1, true) });
    await music.libraryState();
    expect(host.of('api').map((a) => a.path)).toEqual(['/api/releases?limit=1&offset=0']);
  });
});

describe('wrappers', () => {
  it('builds the module paths with encoded values', async () => {
    host = scripted({ api: {} });
    await music.releases(48, 96);
    await music.album('al/x?y');
    await music.artist('ar&b');
    await music.artistTracks('arAAAAAAAAAAAAAAAA', 20);
    await music.related('lc:a b', 5);
    await music.search('AC/DC & co', 10);
    expect(host.of('api').map((a) => a.path)).toEqual([
      '/api/releases?limit=48&offset=96',
      '/api/releases?id=al%2Fx%3Fy',
      '/api/artists/ar%26b',
      '/api/artist/tracks?id=arAAAAAAAAAAAAAAAA&limit=20',
      '/api/related?id=lc%3Aa%20b&limit=5',
      '/api/search?q=AC%2FDC%20%26%20co&limit=10',
    ]);
  });

  it('turns missing or malformed parts of a reply into empty values', async () => {
    host = scripted({ api: { album: null, tracks: [track, { id: 'x' }], albums: 'nope', total: 'many' } });
    expect(await music.album('alX')).toEqual({ album: null, tracks: [track] });
    expect(await music.releases()).toEqual({ albums: [], total: 0 });
    const page = await music.artist('arX');
    expect(page).toMatchObject({ id: 'arX', name: '', tracks: [track], albums: [], count: 1 });
  });

  it('passes the module error text through', async () => {
    host = scripted({ api: { error: 'Исполнитель не найден' } });
    await expect(music.artist('arX')).rejects.toThrow('Исполнитель не найден');
  });

  it.each([
    [0, '0 мин'],
    [59 * 60 + 20, '59 мин'],
    [3600, '1 ч'],
    [3900, '1 ч 5 мин'],
  ])('longTime(%d) is "%s"', (seconds, text) => {
    expect(music.longTime(seconds)).toBe(text);
  });

  it('shuffled keeps every item once', () => {
    const items = Array.from({ length: 50 }, (_, i) => i);
    const out = music.shuffled(items);
    expect([...out].sort((a, b) => a - b)).toEqual(items);
    expect(items[0]).toBe(0); // the input is left alone
  });
});
