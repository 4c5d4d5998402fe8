import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { Track } from '../src/lib/types';

let offline: typeof import('../src/lib/offline');
let toasts: typeof import('../src/lib/toasts');
let host: import('./scripted').Scripted;

const track = (n: number): Track => ({ id: `lc:track${n}`, title: `Песня ${n}`, artist: 'Артист' });

beforeEach(async () => {
  vi.resetModules();
  const { scripted } = await import('./scripted');
  host = scripted({
    'offline.list': { items: [track(1)], pending: ['lc:track2'] },
    'offline.download': null,
    'offline.remove': null,
  });
  offline = await import('../src/lib/offline');
  toasts = await import('../src/lib/toasts');
});

const snapshot = () => ({
  items: get(offline.items).map((t) => t.id),
  pending: [...get(offline.pending)],
  downloaded: [...get(offline.downloaded)],
});

describe('offline', () => {
  it('start reads the list once, then each "offline" event replaces items and pending', async () => {
    await offline.start();
    await offline.start();
    expect(host.count('offline.list')).toBe(1);
    expect(snapshot()).toEqual({ items: ['lc:track1'], pending: ['lc:track2'], downloaded: ['lc:track1'] });

    host.emit('offline', { items: [track(2), track(1)], pending: [] });
    expect(snapshot()).toEqual({ items: ['lc:track2', 'lc:track1'], pending: [], downloaded: ['lc:track2', 'lc:track1'] });

    host.emit('offline', { items: [], pending: ['lc:track3'] });
    expect(snapshot()).toEqual({ items: [], pending: ['lc:track3'], downloaded: [] });
  });

  it.each([
    ['null', null],
    ['a text', 'offline'],
    ['a number', 5],
  ])('an "offline" event carrying %s changes nothing', async (_case, payload) => {
    await offline.start();
    const before = snapshot();
    host.emit('offline', payload);
    expect(snapshot()).toEqual(before);
  });

  it('drops entries that are not tracks or ids, and missing lists read as empty', async () => {
    await offline.start();
    host.emit('offline', { items: [track(4), { id: 'bad' }, null, 'lc:x'], pending: ['lc:track5', 7, null] });
    expect(snapshot()).toEqual({ items: ['lc:track4'], pending: ['lc:track5'], downloaded: ['lc:track4'] });
    host.emit('offline', { items: 'nope' });
    expect(snapshot()).toEqual({ items: [], pending: [], downloaded: [] });
  });

  it('a failing list shows the native text and leaves the stores empty', async () => {
    host.answer('offline.list', { error: 'Нет места на диске' });
    await offline.start();
    expect(snapshot()).toEqual({ items: [], pending: [], downloaded: [] });
    expect(get(toasts.toasts).map((t) => [t.text, t.kind])).toEqual([['Нет места на диске', 'error']]);
  });

  it('download sends the whole track, refuses a non-track, and reports a failure', async () => {
    await offline.download({ ...track(1), album: 'Альбом', cover: '/api/cover?id=1' });
    await offline.download({ id: 'nope' } as Track);
    expect(host.of('offline.download')).toEqual([{ track: { ...track(1), album: 'Альбом', cover: '/api/cover?id=1' } }]);
    host.answer('offline.remove', new Error('Файл занят'));
    await offline.remove('lc:track1');
    expect(host.of('offline.remove')).toEqual([{ id: 'lc:track1' }]);
    expect(get(toasts.toasts).map((t) => t.text)).toEqual(['Файл занят']);
  });
});
