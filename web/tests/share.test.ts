import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { setTransport, type Message } from '../src/lib/bridge';
import { BAD_SHARE, NEED_ACCOUNT, openShare, share, shareId } from '../src/lib/share';
import { handleLink } from '../src/lib/links';
import { route } from '../src/lib/router';
import type { Track } from '../src/lib/types';

const ID = 'AbCdEfGhIjKlMnOpQrSt_-';
const t = (n: number, extra: Partial<Track> = {}): Track => ({ id: `fs:t${n}`, title: `Песня ${n}`, artist: 'Кино', ...extra });

function native(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Message[] = [];
  setTransport({
    async post(message) {
      calls.push(message);
      const path = message.args.path as string | undefined;
      const handler = (path && handlers[`${message.method} ${path}`]) || handlers[message.method];
      if (!handler) throw 'unknown method';
      return handler(message.args);
    },
  });
  return calls;
}

afterEach(() => setTransport(null));

describe('share links', () => {
  it.each([
    [`lumitone://share/${ID}`, ID],
    [`lumitone://share/${ID}/`, ID],
    ['lumitone://share/short', null],
    [`lumitone://share/${ID}/../x`, null],
    [`lumitone://listen`, null],
    [`https://share/${ID}`, null],
  ])('%s → %s', (url, id) => {
    expect(shareId(url)).toBe(id);
  });

  it('opening a link shows the shared item', () => {
    handleLink(`lumitone://share/${ID}`);
    expect(get(route)).toEqual({ name: 'shared', id: ID });
  });

  it('posts the item as the page has it and copies the link', async () => {
    const calls = native({
      'auth.get': () => true,
      'send /api/share': () => ({ id: ID }),
      'share.text': () => null,
    });
    const link = await share({ kind: 'playlist', title: 'В дорогу', tracks: [t(1), { id: 'bad' } as Track, t(2)] });
    expect(link).toBe(`lumitone://share/${ID}`);
    const posted = JSON.parse(calls.find((c) => c.args.path === '/api/share')!.args.body as string);
    expect(posted).toEqual({ kind: 'playlist', title: 'В дорогу', tracks: [t(1), t(2)] });
    expect(calls.find((c) => c.method === 'share.text')!.args).toEqual({ text: link });
  });

  type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;
  const cases: [string, Handlers, string][] = [
    ['signed out', { 'auth.get': () => false }, NEED_ACCOUNT],
    ['no service', { 'auth.get': () => true, send: () => Promise.reject('Нет связи с сервером') }, 'Нет связи с сервером'],
    ['a reply without an id', { 'auth.get': () => true, send: () => ({ id: '../x' }) }, 'Сервер не выдал ссылку'],
  ];
  it.each(cases)('sharing fails clearly: %s', async (_name, handlers, text) => {
    const calls = native(handlers);
    await expect(share({ kind: 'track', title: 'x', tracks: [t(1)] })).rejects.toThrow(text);
    expect(calls.some((c) => c.method === 'share.text')).toBe(false);
  });

  it('reads a shared item and matches its tracks against the music folders', async () => {
    const mine = t(7, { title: 'Песня 2' });
    const calls = native({
      [`api /api/share/${ID}`]: () => ({ id: ID, share: { kind: 'album', title: 'Альбом', tracks: [t(1, { duration: 200 }), t(2)] } }),
      'send /api/import/match': () => ({ tracks: [null, mine] }),
    });
    const opened = await openShare(ID);
    expect(opened).toEqual({ kind: 'album', title: 'Альбом', tracks: [t(1, { duration: 200 }), t(2)], local: [null, mine] });
    const asked = JSON.parse(calls.find((c) => c.args.path === '/api/import/match')!.args.body as string);
    expect(asked).toEqual([
      { title: 'Песня 1', artists: [{ name: 'Кино' }], durationMs: 200000 },
      { title: 'Песня 2', artists: [{ name: 'Кино' }] },
    ]);
  });

  it('still shows the item when matching fails, and refuses a damaged one', async () => {
    native({
      [`api /api/share/${ID}`]: () => ({ share: { kind: 'track', tracks: [t(1)] } }),
      send: () => Promise.reject('Нет связи с приложением'),
    });
    expect(await openShare(ID)).toEqual({ kind: 'track', title: 'Песня 1', tracks: [t(1)], local: [null] });
    native({ [`api /api/share/${ID}`]: () => ({ share: { kind: 'track' } }) });
    await expect(openShare(ID)).rejects.toThrow(BAD_SHARE);
    await expect(openShare('../../etc')).rejects.toThrow(BAD_SHARE);
  });
});
