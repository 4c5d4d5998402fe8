import { beforeEach, describe, expect, it, vi } from 'vitest';

type Lyrics = typeof import('../src/lib/lyrics');
let lyrics: Lyrics;
let scripted: typeof import('./scripted').scripted;

beforeEach(async () => {
  vi.resetModules();
  ({ scripted } = await import('./scripted'));
  lyrics = await import('../src/lib/lyrics');
});

const at = (...times: number[]) => times.map((time, i) => ({ time, text: `line ${i}` }));

describe('currentLine', () => {
  it.each([
    ['no lines', [], 10, -1],
    ['before the first line', at(5, 10, 15), 4.99, -1],
    ['exactly on the first stamp', at(5, 10, 15), 5, 0],
    ['between lines', at(5, 10, 15), 12, 1],
    ['after the last line', at(5, 10, 15), 999, 2],
    ['a line at 0 at the very start', at(0, 3), 0, 0],
    ['equal stamps: the last of them', at(1, 4, 4, 4, 9), 4, 3],
    ['equal stamps, position between', at(1, 4, 4, 9), 8, 2],
    ['one line, before', at(7), 6, -1],
    ['one line, after', at(7), 8, 0],
  ])('%s', (_name, lines, position, expected) => {
    expect(lyrics.currentLine(lines, position)).toBe(expected);
  });

  it('matches a linear scan over a long list', () => {
    const lines = at(...Array.from({ length: 500 }, (_, i) => Math.floor(i / 3) * 2.5));
    for (let position = -1; position < 450; position += 0.7) {
      let expected = -1;
      lines.forEach((line, i) => {
        if (line.time <= position) expected = i;
      });
      expect(lyrics.currentLine(lines, position)).toBe(expected);
    }
  });
});

describe('normalizeLines', () => {
  it('sorts unsorted input (equal stamps keep their order) so currentLine can search it', () => {
    const lines = lyrics.normalizeLines([
      { time: 30, text: 'c' },
      { time: 10, text: 'a1' },
      { time: 20, text: 'b' },
      { time: 10, text: 'a2' },
    ]);
    expect(lines.map((l) => l.text)).toEqual(['a1', 'a2', 'b', 'c']);
    expect(lines[lyrics.currentLine(lines, 25)].text).toBe('b');
    expect(lines[lyrics.currentLine(lines, 10)].text).toBe('a2');
  });

  it.each([
    ['not a list', { time: 1, text: 'x' }, []],
    ['bad entries are skipped', [null, 3, { text: 'no time' }, { time: 'x', text: 'y' }, { time: NaN, text: 'n' }, { time: 2, text: 'ok' }], [{ time: 2, text: 'ok' }]],
    ['missing text becomes empty', [{ time: 1 }], [{ time: 1, text: '' }]],
  ])('%s', (_name, input, expected) => {
    expect(lyrics.normalizeLines(input)).toEqual(expected);
  });
});

describe('fetchLyrics', () => {
  const track = { id: 'lc:abc', title: 'Песня & Co', artist: 'Артист/Группа', duration: 215.5 };

  it('asks the api with every part encoded, and only once per track', async () => {
    const reply = { plain: 'a\nb', synced: '[00:02.00]b\n[00:01.00]a', lines: [{ time: 2, text: 'b' }, { time: 1, text: 'a' }], id: track.id };
    const host = scripted({ api: reply });
    const first = await lyrics.fetchLyrics(track);
    const second = await lyrics.fetchLyrics(track);
    expect(host.count('api')).toBe(1);
    const path = String(host.last('api')!.path);
    expect(path).toBe(
      '/api/lyrics?id=lc%3Aabc&duration=215.5&title=%D0%9F%D0%B5%D1%81%D0%BD%D1%8F%20%26%20Co&artist=%D0%90%D1%80%D1%82%D0%B8%D1%81%D1%82%2F%D0%93%D1%80%D1%83%D0%BF%D0%BF%D0%B0',
    );
    expect(new URLSearchParams(path.split('?')[1]).get('title')).toBe('Песня & Co');
    expect(first.lines.map((l) => l.text)).toEqual(['a', 'b']);
    expect(second).toEqual(first);
    expect(lyrics.hasLyrics(first)).toBe(true);
  });

  it('no lyrics is an answer, not an error', async () => {
    scripted({ api: { plain: '', synced: '', lines: [], id: track.id, trackId: '' } });
    const none = await lyrics.fetchLyrics(track);
    expect(lyrics.hasLyrics(none)).toBe(false);
  });

  it('a failure is reported and not cached, so the next visit asks again', async () => {
    const host = scripted({ api: { error: 'Не запустился модуль музыки' } });
    await expect(lyrics.fetchLyrics(track)).rejects.toThrow('Не запустился модуль музыки');
    host.answer('api', { plain: 'text', synced: '', lines: [] });
    await expect(lyrics.fetchLyrics(track)).resolves.toEqual({ plain: 'text', synced: '', lines: [] });
    expect(host.count('api')).toBe(2);
  });
});

describe('lyrics shared through the account', () => {
  const track = { id: 'fs:abc', title: 'Кукушка', artist: 'Кино', duration: 400 };
  const found = { plain: 'Песен…', synced: '[00:01.00]Песен…', lines: [{ time: 1, text: 'Песен…' }] };
  const none = { plain: '', synced: '', lines: [] };

  it('asks the service (own=1) when this computer has none, signed in only', async () => {
    const host = scripted({ 'auth.get': true, api: (args) => (String(args.path).endsWith('&own=1') ? found : none) });
    expect(await lyrics.fetchLyrics(track)).toEqual(found);
    expect(host.of('api').map((args) => String(args.path).endsWith('&own=1'))).toEqual([false, true]);

    lyrics.clearLyricsCache();
    const out = scripted({ 'auth.get': false, api: none });
    expect(lyrics.hasLyrics(await lyrics.fetchLyrics(track))).toBe(false);
    expect(out.count('api')).toBe(1);

    // The service failing leaves the empty answer, not an error.
    lyrics.clearLyricsCache();
    scripted({ 'auth.get': true, api: (args) => (String(args.path).endsWith('&own=1') ? { error: 'Сервер ответил 503' } : none) });
    expect(lyrics.hasLyrics(await lyrics.fetchLyrics(track))).toBe(false);
  });

  it('a played track with lyrics in its folder lends them to the account once', async () => {
    const host = scripted({ 'auth.get': true, api: found, send: {} });
    await lyrics.contributeLyrics({ ...track, lyrics: true });
    await lyrics.contributeLyrics({ ...track, lyrics: true });
    await lyrics.contributeLyrics({ ...track, id: 'fs:other', lyrics: false });
    expect(host.of('send')).toEqual([
      { path: '/api/lyrics', body: JSON.stringify({ artist: 'Кино', title: 'Кукушка', plain: found.plain, synced: found.synced }) },
    ]);
  });

  it('a failed contribution is tried again on the next play', async () => {
    const host = scripted({ 'auth.get': true, api: found, send: { error: 'Нет связи с сервером' } });
    await lyrics.contributeLyrics({ ...track, lyrics: true });
    host.answer('send', {});
    await lyrics.contributeLyrics({ ...track, lyrics: true });
    expect(host.count('send')).toBe(2);
  });
});
