import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { setTransport, type Message } from '../src/lib/bridge';
import { cancel, EMPTY_CLIP, listen, readRecognition, searchText, start } from '../src/lib/recognize';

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
