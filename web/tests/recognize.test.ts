import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { setTransport, type Message } from '../src/lib/bridge';
import {
  cancel,
  EMPTY_CLIP,
  explain,
  findLocal,
  listen,
  playMatch,
  readRecognition,
  searchText,
  start,
  type ListenState,
} from '../src/lib/recognize';
import { scripted } from './scripted';

/** A native side whose replies the test settles by hand, in any order. */
function manual() {
  const calls: { message: Message; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  setTransport({
    post: (message) => new Promise((resolve, reject) => calls.push({ message, resolve, reject })),
  });
  return calls;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const song = { title: 'Кино', artist: 'Группа крови', album: 'Альбом', cover: 'https://x/c.jpg' };

beforeEach(() => cancel());
afterEach(() => setTransport(null));

describe('readRecognition', () => {
  it.each([
    [{ match: song }, song],
    [{ match: { title: ' Песня ', artist: 5 } }, { title: 'Песня', artist: '', album: '', cover: '' }],
    [{ match: null }, null],
    [{ match: { artist: 'без названия' } }, null],
    ['текст', null],
    [null, null],
  ])('%j → %j', (reply, expected) => expect(readRecognition(reply)).toEqual(expected));

  it('searches by artist and title', () => {
    expect(searchText(song)).toBe('Группа крови Кино');
    expect(searchText({ ...song, artist: '' })).toBe('Кино');
  });
});

describe('a listen', () => {
  it('records, sends the clip and shows the match', async () => {
    const calls = manual();
    void start();
    await settle();
    expect(get(listen).phase).toBe('listening');
    expect(calls[0].message).toEqual({ method: 'mic.record', args: { seconds: 9 } });
    calls[0].resolve('QUJD');
    await settle();
    expect(get(listen).phase).toBe('recognising');
    expect(calls[1].message.args.path).toBe('/api/recognize');
    expect(JSON.parse(calls[1].message.args.body as string)).toEqual({ audio: 'QUJD', format: 'm4a' });
    calls[1].resolve({ match: song });
    await settle();
    expect(get(listen)).toEqual({ phase: 'found', match: song });
  });

  it.each([
    ['the microphone fails', (c: ReturnType<typeof manual>) => c[0].reject('Микрофон не включился'), { phase: 'error', message: 'Микрофон не включился' }],
    ['the clip is empty', (c: ReturnType<typeof manual>) => c[0].resolve(''), { phase: 'error', message: EMPTY_CLIP }],
    ['the service is away', async (c: ReturnType<typeof manual>) => {
      c[0].resolve('QUJD');
      await settle();
      c[1].reject('Нет связи с сервером');
    }, { phase: 'error', message: 'Нет связи с сервером' }],
    ['nothing matches', async (c: ReturnType<typeof manual>) => {
      c[0].resolve('QUJD');
      await settle();
      c[1].resolve({ match: null });
    }, { phase: 'not-found' }],
  ])('ends in the right state when %s', async (_, act, expected) => {
    const calls = manual();
    void start();
    await settle();
    await act(calls);
    await settle();
    expect(get(listen)).toEqual(expected);
  });

  it('does not start a second recording while one is under way', async () => {
    const calls = manual();
    void start();
    void start();
    await settle();
    void start();
    await settle();
    expect(calls.filter((c) => c.message.method === 'mic.record')).toHaveLength(1);
    // Let the recording end so the next case starts with the microphone free.
    calls[0].reject('Микрофон не включился');
    await settle();
  });

  it('drops a cancelled clip, and a new listen waits for the old recording to end', async () => {
    const calls = manual();
    void start();
    await settle();
    cancel();
    expect(get(listen).phase).toBe('idle');
    void start();
    await settle();
    // The microphone is still busy with the cancelled clip: no second recording yet.
    expect(calls).toHaveLength(1);
    calls[0].resolve('OLD');
    await settle();
    expect(calls.map((c) => c.message.method)).toEqual(['mic.record', 'mic.record']);
    calls[1].resolve('NEW');
    await settle();
    const sent = calls.filter((c) => c.message.method === 'send');
    expect(sent).toHaveLength(1);
    expect(JSON.parse(sent[0].message.args.body as string).audio).toBe('NEW');
  });

  it('ignores a reply that comes after a cancel', async () => {
    const calls = manual();
    void start();
    await settle();
    calls[0].resolve('QUJD');
    await settle();
    cancel();
    calls[1].resolve({ match: song });
    await settle();
    expect(get(listen)).toEqual({ phase: 'idle' });
  });
});

describe('the match in the music folders', () => {
  const track = (id: string, title: string, artist: string, duration: number) => ({
    id,
    title,
    artist,
    duration,
    cover: `/api/cover?id=${id}`,
    source: 'local',
  });
  const library = [
    track('lc:a', 'Кукушка', 'Другой', 200),
    track('lc:b', 'кукушка ', 'Кино', 150),
    track('lc:c', 'Кукушка', 'КИНО', 401.5),
    track('lc:d', 'Кукушка (live)', 'Кино', 402),
  ];
  const cuckoo = { title: 'Кукушка', artist: 'Кино', album: '', cover: '', offset: 61.2, durationMs: 402000 };

  it('keeps where the clip starts and the length', () => {
    expect(readRecognition({ match: { ...cuckoo, offset: -0.3 } })).toEqual({ ...cuckoo, offset: -0.3 });
    expect(readRecognition({ match: { title: 'T', offset: 'x', durationMs: -5 } })).toEqual({
      title: 'T', artist: '', album: '', cover: '',
    });
  });

  it('finds the same title and artist, nearest in length, and plays it from the offset', async () => {
    const host = scripted({
      'mic.record': 'QUJD',
      send: { match: cuckoo },
      api: { tracks: library, artists: [], albums: [], total: 4 },
      'player.setQueue': null,
    });
    try {
      await start();
      const now = get(listen);
      expect(now.phase).toBe('found');
      if (now.phase !== 'found') return;
      expect(host.last('api')?.path).toBe('/api/search?q=%D0%9A%D0%B8%D0%BD%D0%BE%20%D0%9A%D1%83%D0%BA%D1%83%D1%88%D0%BA%D0%B0&limit=50');
      expect(now.local?.id).toBe('lc:c');
      await playMatch(now.local!, now.match.offset);
      expect(host.last('player.setQueue')).toEqual({ tracks: [library[2]], index: 0, position: 61.2, play: true });
      // Before the start and past the end: the track's bounds.
      await playMatch(library[2], -1.5);
      expect(host.last('player.setQueue')?.position).toBe(0);
      await playMatch(library[2], 900);
      expect(host.last('player.setQueue')?.position).toBe(400.5);
    } finally {
      host.uninstall();
    }
  });

  it.each([
    ['no such title', { tracks: [library[0], library[3]] }],
    ['the module failing', { error: 'Не запустился модуль музыки' }],
  ])('is null with %s', async (_, reply) => {
    const host = scripted({ api: reply });
    try {
      expect(await findLocal(cuckoo)).toBeNull();
    } finally {
      host.uninstall();
    }
  });
});

describe('what a failed listen says', () => {
  it.each([
    [{ phase: 'not-found' }, 'Не удалось узнать песню'],
    [{ phase: 'error', message: 'Нет связи с сервером' }, 'Сервис распознавания недоступен'],
    [{ phase: 'error', message: 'Сервер ответил 503' }, 'Сервис распознавания недоступен'],
    [{ phase: 'error', message: 'Сервер не принял токен' }, 'Нужен вход в аккаунт'],
    [{ phase: 'error', message: 'Нужен доступ к микрофону (Системные настройки → Конфиденциальность)' }, 'Микрофон недоступен'],
    [{ phase: 'error', message: 'Микрофон не включился' }, 'Микрофон недоступен'],
    [{ phase: 'error', message: EMPTY_CLIP }, 'Микрофон недоступен'],
    [{ phase: 'error', message: 'Что-то иное' }, 'Не получилось'],
  ] as [ListenState, string][])('%j → %s', (state, title) => {
    const said = explain(state);
    expect(said?.title).toBe(title);
    expect(said?.text).toBeTruthy();
  });

  it('says nothing while listening or after a match', () => {
    expect(explain({ phase: 'listening' })).toBeNull();
    expect(explain({ phase: 'found', match: song })).toBeNull();
  });
});
