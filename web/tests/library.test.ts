import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { Track } from '../src/lib/types';

type LibraryModule = typeof import('../src/lib/library');
let lib: LibraryModule;
let host: import('./scripted').Scripted;
/** What the native side has on disk: "store.save" writes it, "store.load" reads it. */
let stored: string | null;

const track = (n: number, extra: Record<string, unknown> = {}): Track => ({ id: `lc:track${n}`, title: `Песня ${n}`, artist: 'Артист', ...extra });

function storedDoc(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    format: 'lumitone-library',
    version: 1,
    playlists: [{ id: 'p1', name: 'Дорога', tracks: [track(1), track(2)], created: 1, updated: 2 }],
    liked: [track(3)],
    settings: { theme: 'dark', bands: [1, 2, 3, 4, 5], preset: 'rock', level: false, fade: 3, speed: 1.25, keepPitch: true, unmeteredOnly: false },
    ...overrides,
  };
}

async function loadText(text: string | null): Promise<void> {
  stored = text;
  await lib.load();
}

/** The document of the latest "store.save", parsed. */
function lastSaved(): any {
  const args = host.last('store.save');
  return args ? JSON.parse(args.data as string) : undefined;
}

/** Every edit the user can make; each must be refused while the library is read-only. */
function tryEveryEdit(): unknown[] {
  return [
    lib.createPlaylist('Новый', [track(9)]),
    lib.renamePlaylist('p1', 'Другое имя'),
    lib.deletePlaylist('p1'),
    lib.movePlaylist(0, 0),
    lib.addToPlaylist('p1', [track(9)]),
    lib.removeFromPlaylist('p1', 0),
    lib.moveInPlaylist('p1', 0, 1),
    lib.toggleLike(track(9)),
    lib.change((draft) => void (draft.playlists = [])),
  ];
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.resetModules();
  const { scripted } = await import('./scripted');
  stored = null;
  host = scripted({
    'store.load': () => stored,
    'store.save': (args) => {
      stored = args.data as string;
      return null;
    },
  });
  lib = await import('../src/lib/library');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('loading', () => {
  it.each([null, ''])('no stored library (%j) gives an empty, editable one', async (text) => {
    await loadText(text);
    expect(get(lib.status)).toBe('ready');
    expect(get(lib.problem)).toBe('');
    expect(get(lib.doc)).toEqual(lib.emptyLibrary());
    expect(host.count('store.save')).toBe(0);
  });

  it('a valid library reads back whole and survives an edit and save unchanged otherwise', async () => {
    const original = storedDoc({
      // Keys this version does not know must come back on save untouched.
      sync: { device: 'ноутбук', at: 5 },
      playlists: [
        { id: 'p1', name: 'Дорога', tracks: [track(1, { lyrics: true, source: 'x' }), track(2)], created: 1, updated: 2, color: '#f00', shared: { by: 'me' } },
        { id: 'p2', name: 'Пустой', tracks: [], created: 3, updated: 3 },
      ],
      settings: { ...storedDoc().settings as object, mystery: [1, 2] },
    });
    await loadText(JSON.stringify(original));
    expect(get(lib.status)).toBe('ready');
    expect(get(lib.doc)).toEqual(original);
    expect(get(lib.playlists).map((p) => p.name)).toEqual(['Дорога', 'Пустой']);
    expect([...get(lib.likedIds)]).toEqual([track(3).id]);

    expect(lib.renamePlaylist('p2', '  Новое имя  ')).toBe(true);
    await lib.flush();
    const saved = lastSaved();
    const expected = structuredClone(original) as any;
    expected.playlists[1].name = 'Новое имя';
    expected.playlists[1].updated = Date.now();
    expect(saved).toEqual(expected);
    expect(get(lib.saveFailed)).toBe(false);
  });

  it.each([
    ['not JSON', '{"format": "lumitone-library", '],
    ['JSON but not an object', '[1, 2]'],
    ['another format', JSON.stringify(storedDoc({ format: 'something-else' }))],
    ['no format', JSON.stringify(storedDoc({ format: undefined }))],
    ['version as text', JSON.stringify(storedDoc({ version: '1' }))],
    ['version 0', JSON.stringify(storedDoc({ version: 0 }))],
    ['no playlists', JSON.stringify(storedDoc({ playlists: undefined }))],
    ['playlists not a list', JSON.stringify(storedDoc({ playlists: { p1: {} } }))],
    ['a playlist without a name', JSON.stringify(storedDoc({ playlists: [{ id: 'p1', tracks: [] }] }))],
    ['a playlist whose tracks are not a list', JSON.stringify(storedDoc({ playlists: [{ id: 'p1', name: 'x', tracks: 'a' }] }))],
    ['a playlist that is null', JSON.stringify(storedDoc({ playlists: [null] }))],
    ['a track with a bad id', JSON.stringify(storedDoc({ playlists: [{ id: 'p1', name: 'x', tracks: [track(1), { ...track(2), id: 'no colon' }] }] }))],
    ['a track without an id', JSON.stringify(storedDoc({ playlists: [{ id: 'p1', name: 'x', tracks: [{ title: 'x' }] }] }))],
    ['a liked track with a bad id', JSON.stringify(storedDoc({ liked: [track(1), { id: 42 }] }))],
    ['liked not a list', JSON.stringify(storedDoc({ liked: null }))],
  ])('a library with %s is kept as it is: read-only, explained, never saved', async (_case, text) => {
    await loadText(text);
    expect(get(lib.status)).toBe('broken');
    expect(get(lib.problem)).toMatch(/library\.json/);
    expect(get(lib.editable)).toBe(false);

    const results = tryEveryEdit();
    expect(results.every((result) => result === false || result === null)).toBe(true);
    lib.setSettings({ theme: 'light' });
    lib.scheduleSave();
    await lib.flush();
    await vi.advanceTimersByTimeAsync(10_000);
    await lib.flush();
    expect(host.count('store.save')).toBe(0);
    expect(stored).toBe(text);
  });

  it('names the playlist whose track is damaged', async () => {
    await loadText(JSON.stringify(storedDoc({ playlists: [{ id: 'p1', name: 'Зимний', tracks: [{ id: 'x' }] }] })));
    expect(get(lib.problem)).toContain('Зимний');
  });

  it('a stored library that is not text gets the same notice as any other damage', async () => {
    host.answer('store.load', { broken: 'файл повреждён: это не текст в UTF-8' });
    await lib.load();
    expect(get(lib.status)).toBe('broken');
    expect(get(lib.problem)).toContain('не текст в UTF-8');
    expect(get(lib.problem)).toMatch(/library\.json/);
    expect(lib.createPlaylist('x')).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.count('store.save')).toBe(0);
  });

  it('when the stored library cannot be read at all it stays read-only with the native text', async () => {
    host.answer('store.load', { error: 'Нет доступа к файлу' });
    await lib.load();
    expect(get(lib.status)).toBe('broken');
    expect(get(lib.problem)).toContain('Нет доступа к файлу');
    expect(lib.createPlaylist('x')).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.count('store.save')).toBe(0);
  });

  it('a library from a newer version is shown but never written', async () => {
    const text = JSON.stringify(storedDoc({ version: 2, future: true }));
    await loadText(text);
    expect(get(lib.status)).toBe('newer');
    expect(get(lib.problem)).not.toBe('');
    expect(get(lib.playlists).map((p) => p.id)).toEqual(['p1']);
    expect(tryEveryEdit().every((result) => result === false || result === null)).toBe(true);
    // Settings still change for this run, without a write.
    lib.setSettings({ theme: 'light' });
    expect(get(lib.settings).theme).toBe('light');
    await vi.advanceTimersByTimeAsync(10_000);
    await lib.flush();
    expect(host.count('store.save')).toBe(0);
    expect(stored).toBe(text);
  });

  it('edits before the library has loaded are refused, not saved over it', async () => {
    expect(get(lib.status)).toBe('loading');
    expect(lib.createPlaylist('Рано')).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host.count('store.save')).toBe(0);
  });
});

describe('settings', () => {
  it.each([
    ['theme', 'purple', 'system'],
    ['bands', [1, 2, 3], [0, 0, 0, 0, 0]],
    ['bands', [0, 0, 'x', 0, 0], [0, 0, 0, 0, 0]],
    ['bands', [-40, 0, 0, 0, 40], [-12, 0, 0, 0, 12]],
    ['preset', 7, 'flat'],
    ['level', 'yes', true],
    ['fade', -1, 0],
    ['speed', 5, 1],
    ['speed', null, 1],
    ['keepPitch', 1, false],
    ['unmeteredOnly', 'no', true],
  ])('a stored %s of %j reads as %j and the playlists stay', async (key, value, expected) => {
    await loadText(JSON.stringify(storedDoc({ settings: { ...(storedDoc().settings as object), [key]: value } })));
    expect(get(lib.status)).toBe('ready');
    expect(get(lib.settings)[key]).toEqual(expected);
    expect(get(lib.playlists)).toEqual(storedDoc().playlists);
    expect(get(lib.liked)).toEqual(storedDoc().liked);
  });

  it('settings that are not an object give the defaults; a settings change saves everything else too', async () => {
    await loadText(JSON.stringify(storedDoc({ settings: 'dark please' })));
    expect(get(lib.settings)).toEqual(lib.DEFAULT_SETTINGS);
    lib.setSettings({ speed: 1.5, theme: 'bogus' as never });
    await lib.flush();
    const saved = lastSaved();
    expect(saved.settings).toMatchObject({ speed: 1.5, theme: 'system' });
    expect(saved.playlists).toEqual(storedDoc().playlists);
    expect(saved.liked).toEqual(storedDoc().liked);
  });
});

describe('saving', () => {
  beforeEach(async () => {
    await loadText(JSON.stringify(storedDoc()));
    host.clear();
  });

  it('rapid edits make one save with the final content', async () => {
    lib.addToPlaylist('p1', [track(4)]);
    await vi.advanceTimersByTimeAsync(100);
    lib.toggleLike(track(3));
    await vi.advanceTimersByTimeAsync(100);
    const id = lib.createPlaylist('Вечер', [track(5)]);
    expect(host.count('store.save')).toBe(0);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(host.count('store.save')).toBe(1);
    const saved = lastSaved();
    expect(saved.playlists.map((p: any) => [p.id, p.tracks.length])).toEqual([['p1', 3], [id, 1]]);
    expect(saved.liked).toEqual([]);
    expect(saved).toEqual(get(lib.doc));
  });

  it('a second save starts only after the first has finished', async () => {
    host.hold('store.save');
    lib.renamePlaylist('p1', 'Первое');
    const first = lib.flush();
    await host.settle();
    expect(host.held.length).toBe(1);

    lib.renamePlaylist('p1', 'Второе');
    await vi.advanceTimersByTimeAsync(5_000);
    const second = lib.flush();
    await host.settle();
    // Still only the first write is out; the second waits for it.
    expect(host.count('store.save')).toBe(1);

    host.hold('store.save', false);
    host.held[0].release();
    await first;
    await second;
    expect(host.calls.map((c) => c.method)).toEqual(['store.save', 'store.load', 'store.save', 'store.load']);
    expect(host.of('store.save').map((a) => JSON.parse(a.data as string).playlists[0].name)).toEqual(['Первое', 'Второе']);
    expect(JSON.parse(stored!).playlists[0].name).toBe('Второе');
    expect(get(lib.saveFailed)).toBe(false);
  });

  it.each([
    ['the read-back differs', { 'store.load': () => 'something else' }],
    ['the read-back is null', { 'store.load': null }],
    ['the save is refused', { 'store.save': { error: 'Диск заполнен' } }],
  ])('saveFailed is set when %s, and cleared by the next good save', async (_case, answers) => {
    const good = { 'store.load': () => stored, 'store.save': (args: any) => { stored = args.data; return null; } };
    for (const [method, answer] of Object.entries(answers)) host.answer(method, answer);
    lib.addToPlaylist('p1', [track(6)]);
    await lib.flush();
    expect(get(lib.saveFailed)).toBe(true);
    // What the user made is still in the page, and goes out with the next save.
    expect(get(lib.playlists)[0].tracks.map((t) => t.id)).toContain(track(6).id);

    for (const [method, answer] of Object.entries(good)) host.answer(method, answer);
    lib.renamePlaylist('p1', 'Снова');
    await lib.flush();
    expect(get(lib.saveFailed)).toBe(false);
    expect(JSON.parse(stored!).playlists[0].tracks.map((t: Track) => t.id)).toContain(track(6).id);
  });

  it('tracks handed in are kept as plain copies: a reactive (Proxy) track does not break later edits', async () => {
    // Svelte keeps objects in $state as Proxies; a track taken from one must not poison the document.
    const reactive = new Proxy(track(5), {});
    expect(lib.toggleLike(reactive)).toBe(true);
    expect(lib.addToPlaylist('p1', [new Proxy(track(6), {})])).toBe(true);
    expect(lib.createPlaylist('Из меню', [new Proxy(track(7), {})])).not.toBeNull();
    expect(lib.renamePlaylist('p1', 'После')).toBe(true);
    await lib.flush();
    const saved = lastSaved();
    expect(saved.liked.map((t: Track) => t.id)).toEqual([track(5).id, track(3).id]);
    expect(saved.playlists.map((p: any) => [p.name, p.tracks.length])).toEqual([['После', 3], ['Из меню', 1]]);
    // The caller changing its object later does not change the library behind its back.
    const mine = track(8);
    lib.toggleLike(mine);
    mine.title = 'Изменено';
    expect(get(lib.liked)[0].title).toBe('Песня 8');
  });

  it('playlist edits change the right entries', async () => {
    const id = lib.createPlaylist('   ', [track(7), { id: 'junk' } as Track]);
    lib.addToPlaylist('p1', [track(8)]);
    lib.moveInPlaylist('p1', 2, 0);
    lib.removeFromPlaylist('p1', 1);
    lib.movePlaylist(1, 0);
    lib.toggleLike(track(9));
    expect(lib.renamePlaylist('p1', '   ')).toBe(false);
    await lib.flush();
    const saved = lastSaved();
    expect(saved.playlists.map((p: any) => [p.id, p.name, p.tracks.map((t: Track) => t.id)])).toEqual([
      [id, 'Новый плейлист', [track(7).id]],
      ['p1', 'Дорога', [track(8).id, track(2).id]],
    ]);
    expect(saved.liked.map((t: Track) => t.id)).toEqual([track(9).id, track(3).id]);
    lib.deletePlaylist(id!);
    await lib.flush();
    expect(lastSaved().playlists.map((p: any) => p.id)).toEqual(['p1']);
  });
});
