import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { Track } from '../src/lib/types';

type PlayerModule = typeof import('../src/lib/player');
let player: PlayerModule;
let toasts: typeof import('../src/lib/toasts');
let host: import('./scripted').Scripted;

const NULL_REPLIES = Object.fromEntries(
  ['player.setQueue', 'player.update', 'player.jump', 'player.toggle', 'player.next', 'player.prev', 'player.seek', 'player.repeat']
    .map((method) => [method, null]),
);

// Fresh modules per test: player.start() subscribes only once per page.
beforeEach(async () => {
  vi.resetModules();
  const { scripted } = await import('./scripted');
  host = scripted({ ...NULL_REPLIES, 'player.state': null });
  player = await import('../src/lib/player');
  toasts = await import('../src/lib/toasts');
});

const track = (n: number): Track => ({ id: `lc:track${n}`, title: `Песня ${n}`, artist: 'Артист', duration: 200 });
const ids = (tracks: Track[]) => tracks.map((t) => t.id.replace('lc:track', ''));

/** Sets the page's queue [0..n-1] with track `at` current, as after a play and a "state" event. */
function queueOf(n: number, at: number, playing = true): Track[] {
  const list = Array.from({ length: n }, (_, i) => track(i));
  player.queue.set(list);
  player.state.set({ index: at, id: list[at].id, playing, loading: false, position: 10, duration: 200 });
  host.clear();
  return list;
}

describe('play', () => {
  it('sends only tracks the player accepts and clamps the index into them', async () => {
    const junk = [{ id: 'bad id', title: 'x', artist: 'y' }, null, { title: 'no id' }] as unknown as Track[];
    await player.play([junk[0], track(1), junk[1], track(2), junk[2]], 9);
    expect(host.of('player.setQueue')).toEqual([{ tracks: [track(1), track(2)], index: 1, play: true }]);
    expect(get(player.queue)).toEqual([track(1), track(2)]);
    await player.play([track(1)], -3);
    expect(host.last('player.setQueue')).toMatchObject({ index: 0 });
  });

  it('does nothing when no track is playable', async () => {
    player.queue.set([track(7)]);
    await player.play([{ id: 'x' } as Track]);
    expect(host.calls).toEqual([]);
    expect(get(player.queue)).toEqual([track(7)]);
  });

  it('shows the native error text when the player refuses', async () => {
    host.answer('player.setQueue', { error: 'Не запустился модуль музыки' });
    await player.play([track(1)]);
    expect(get(toasts.toasts).map((t) => [t.text, t.kind])).toEqual([['Не запустился модуль музыки', 'error']]);
  });
});

describe('queue edits keep the current track', () => {
  // [queue length, current index, from, to, expected order, expected current index]
  it.each([
    ['the current track down', 5, 1, 1, 3, '02314', 3],
    ['the current track up', 5, 3, 3, 0, '30124', 0],
    ['a track from before to after the current one', 5, 2, 0, 4, '12340', 1],
    ['a track from after to before the current one', 5, 2, 4, 0, '40123', 3],
    ['a track onto the current position from before', 5, 2, 0, 2, '12034', 1],
    ['a track onto the current position from after', 5, 2, 3, 2, '01324', 3],
    ['tracks both before the current one', 5, 4, 0, 2, '12034', 4],
    ['tracks both after the current one', 5, 0, 1, 4, '02341', 0],
  ])('move: %s', async (_case, n, at, from, to, order, index) => {
    queueOf(n, at);
    await player.move(from, to);
    const sent = host.last('player.update') as { tracks: Track[]; index: number };
    expect(ids(sent.tracks).join('')).toBe(order);
    expect(sent.index).toBe(index);
    // The index must still point at the track that was playing.
    expect(sent.tracks[sent.index].id).toBe(track(at).id);
    expect(ids(get(player.queue)).join('')).toBe(order);
  });

  it.each([
    [-1, 2], [5, 2], [2, 2], [0, 5],
  ])('move(%i, %i) outside the queue or in place sends nothing', async (from, to) => {
    queueOf(5, 1);
    await player.move(from, to);
    expect(host.calls).toEqual([]);
  });

  it.each([
    ['before the current one', 5, 3, 1, '0234', 2],
    ['after the current one', 5, 1, 3, '0124', 1],
    ['the last one, not current', 5, 1, 4, '0123', 1],
  ])('remove %s updates the queue around it', async (_case, n, at, position, order, index) => {
    queueOf(n, at);
    await player.remove(position);
    expect(host.of('player.setQueue')).toEqual([]);
    const sent = host.last('player.update') as { tracks: Track[]; index: number };
    expect(ids(sent.tracks).join('')).toBe(order);
    expect(sent.index).toBe(index);
    expect(sent.tracks[index].id).toBe(track(at).id);
  });

  it.each([
    ['in the middle: the next one plays', 5, 2, true, '0134', 2],
    ['at the end: the one before it becomes current', 5, 4, true, '0123', 3],
    ['while paused: stays paused', 5, 0, false, '1234', 0],
  ])('remove the current track %s', async (_case, n, at, playing, order, index) => {
    queueOf(n, at, playing);
    await player.remove(at);
    expect(host.of('player.update')).toEqual([]);
    const sent = host.last('player.setQueue') as { tracks: Track[]; index: number; play: boolean };
    expect(ids(sent.tracks).join('')).toBe(order);
    expect(sent.index).toBe(index);
    expect(sent.play).toBe(playing);
  });

  it('removing the only track empties the queue', async () => {
    queueOf(1, 0);
    await player.remove(0);
    expect(host.of('player.update')).toEqual([{ tracks: [], index: -1 }]);
    expect(get(player.queue)).toEqual([]);
  });

  it.each([
    ['next', '0129834'],
    ['end', '0123498'],
  ] as const)('enqueue %s', async (where, order) => {
    queueOf(5, 2);
    await player.enqueue([track(9), { id: 'junk' } as Track, track(8)], where);
    const sent = host.last('player.update') as { tracks: Track[]; index: number };
    expect(ids(sent.tracks).join('')).toBe(order);
    expect(sent.index).toBe(2);
  });

  it('enqueue into an empty queue starts playing the added tracks', async () => {
    await player.enqueue([track(1), track(2)], 'next');
    expect(host.of('player.setQueue')).toEqual([{ tracks: [track(1), track(2)], index: 0, play: true }]);
  });

  it('finds the current track by id when the reported index is stale', async () => {
    const list = queueOf(4, 0);
    // The player reports index 0, but the page's queue has the playing track at 2.
    player.queue.set([list[1], list[3], list[0], list[2]]);
    await player.remove(0);
    const sent = host.last('player.update') as { tracks: Track[]; index: number };
    expect(sent.tracks[sent.index].id).toBe(list[0].id);
  });
});

describe('start', () => {
  it('restores the queue and state the player already has, dropping invalid tracks', async () => {
    host.answer('player.state', {
      index: 1, id: track(2).id, playing: true, loading: false, position: 42, duration: 200,
      tracks: [track(1), track(2), { id: 'broken' }],
    });
    await player.start();
    expect(get(player.queue)).toEqual([track(1), track(2)]);
    expect(get(player.state)).toEqual({ index: 1, id: track(2).id, playing: true, loading: false, position: 42, duration: 200 });
    expect(get(player.current)).toEqual(track(2));
  });

  it('with a null snapshot leaves an empty queue and no state', async () => {
    await player.start();
    expect(get(player.queue)).toEqual([]);
    expect(get(player.state)).toBeNull();
    expect(get(player.current)).toBeNull();
  });

  it('follows "state" events and shows "error" events, once however often it is started', async () => {
    await player.start();
    await player.start();
    host.emit('state', { index: 0, id: 'lc:x', playing: false, loading: true, position: 0, duration: 0 });
    expect(get(player.state)?.loading).toBe(true);
    host.emit('error', { id: 'lc:x', message: 'Трек не найден в медиатеке' });
    host.emit('error', { id: 'lc:x' });
    expect(get(toasts.toasts).map((t) => t.text)).toEqual(['Трек не найден в медиатеке']);
    expect(host.count('player.state')).toBe(1);
  });
});

describe('seek', () => {
  it.each([
    [250, 200],
    [-5, 0],
    [61.5, 61.5],
  ])('seek(%d) sends %d', async (time, sent) => {
    queueOf(3, 0);
    await player.seek(time);
    expect(host.of('player.seek')).toEqual([{ time: sent }]);
    expect(get(player.state)?.position).toBe(sent);
  });

  it('does not clamp to an unknown (zero) duration; skip is relative to the position', async () => {
    queueOf(3, 0);
    player.state.update((s) => s && { ...s, duration: 0, position: 30 });
    await player.skip(5);
    await player.skip(-100);
    expect(host.of('player.seek')).toEqual([{ time: 35 }, { time: 0 }]);
  });

  it('skip without a current track sends nothing', async () => {
    await player.skip(5);
    expect(host.calls).toEqual([]);
  });
});

it('repeat cycles off → all → one → off and tells the player each time', async () => {
  await player.cycleRepeat();
  await player.cycleRepeat();
  await player.cycleRepeat();
  expect(host.of('player.repeat').map((a) => a.mode)).toEqual(['all', 'one', 'off']);
  expect(get(player.repeat)).toBe('off');
});

describe('modes and volume', () => {
  const report = (extra: Record<string, unknown>) => ({ index: 0, id: 'lc:track0', playing: false, loading: false, position: 42, duration: 200, ...extra });

  beforeEach(() => {
    host.answer('player.shuffle', null);
    host.answer('player.volume', null);
  });

  it('a restored player shows its queue, position and modes, paused', async () => {
    host.answer('player.state', { ...report({ repeat: 'one', shuffle: true, volume: 0.4, muted: true }), tracks: [track(0), track(1)] });
    await player.start();
    expect(get(player.queue)).toEqual([track(0), track(1)]);
    expect(get(player.state)).toMatchObject({ playing: false, position: 42, id: 'lc:track0' });
    expect(get(player.current)).toEqual(track(0));
    expect([get(player.repeat), get(player.shuffle), get(player.volume), get(player.muted)]).toEqual(['one', true, 0.4, true]);
  });

  it('follows the modes in state events, and ignores reports without them or with nonsense', async () => {
    await player.start();
    host.emit('state', report({ repeat: 'all', shuffle: true, volume: 0.7, muted: false }));
    expect([get(player.repeat), get(player.shuffle), get(player.volume)]).toEqual(['all', true, 0.7]);
    host.emit('state', report({}));
    host.emit('state', report({ repeat: 'sometimes', volume: 7, shuffle: 'yes' }));
    expect([get(player.repeat), get(player.shuffle), get(player.volume)]).toEqual(['all', true, 1]);
  });

  it('shuffle is sent, and a report still carrying the old value does not flick it back', async () => {
    vi.useFakeTimers();
    try {
      await player.start();
      await player.toggleShuffle();
      expect(host.of('player.shuffle')).toEqual([{ on: true }]);
      host.emit('state', report({ shuffle: false })); // sent before the player took the change
      expect(get(player.shuffle)).toBe(true);
      await vi.advanceTimersByTimeAsync(2000);
      host.emit('state', report({ shuffle: false })); // later: the player's word again
      expect(get(player.shuffle)).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('volume: clamped to 0..1, steps of 5 %, a drag sends its last value, moving up unmutes', async () => {
    vi.useFakeTimers();
    try {
      await player.setVolume(0.5);
      for (const v of [0.55, 0.6, 0.65]) void player.setVolume(v);
      await vi.advanceTimersByTimeAsync(200);
      expect(host.of('player.volume')).toEqual([{ volume: 0.5 }, { volume: 0.65 }]);
      expect(get(player.volume)).toBe(0.65);

      host.clear();
      await vi.advanceTimersByTimeAsync(200);
      await player.setMuted(true);
      expect(host.of('player.volume')).toEqual([{ muted: true }]);
      expect(get(player.volume)).toBe(0.65); // muting keeps the volume
      await vi.advanceTimersByTimeAsync(200);
      await player.stepVolume(1);
      expect(host.last('player.volume')).toEqual({ volume: 0.7, muted: false });
      expect(get(player.muted)).toBe(false);

      for (const [from, step, to] of [[0.98, 1, 1], [0.02, -1, 0], [0.5, -1, 0.45]] as const) {
        await vi.advanceTimersByTimeAsync(200);
        await player.setVolume(from);
        await vi.advanceTimersByTimeAsync(200);
        await player.stepVolume(step);
        expect(get(player.volume)).toBe(to);
      }
      await player.setVolume(Number.NaN);
      expect(get(player.volume)).toBe(0.45);
    } finally {
      vi.useRealTimers();
    }
  });
});
