import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createView, crumbs, FILTER_MS, fetchTracks, firstOrder, select, emptySelection, fetchFolder } from '../src/lib/collection';
import { scripted, type Scripted } from './scripted';

/** A module of `n` tracks named by number: serves /api/library/tracks with offset, limit, sort, order and q. */
function library(n: number) {
  const all = Array.from({ length: n }, (_, i) => ({ id: `lc:t${i}`, title: `Трек ${i}`, artist: 'Артист', year: 2000 + (i % 7) }));
  return (args: Record<string, unknown>) => {
    const url = new URL('http://x' + String(args.path));
    const p = url.searchParams;
    let list = all;
    const q = p.get('q');
    if (q) list = list.filter((t) => t.title.includes(q));
    if (p.get('order') === 'desc') list = [...list].reverse();
    const offset = Number(p.get('offset') ?? 0);
    const limit = Number(p.get('limit') ?? 200);
    return { tracks: list.slice(offset, offset + limit), total: list.length, offset };
  };
}

const params = (args: Record<string, unknown>) => Object.fromEntries(new URL('http://x' + String(args.path)).searchParams);

let host: Scripted;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  host?.uninstall();
  vi.useRealTimers();
});

describe('paging', () => {
  it('asks only for the pages in view and keeps a sparse list of the whole length', async () => {
    host = scripted({ api: library(1000) });
    const view = createView(fetchTracks, { sort: 'artist', pageSize: 100 });
    view.need(0, 30);
    await host.settle();
    expect(host.of('api').map(params)).toEqual([{ sort: 'artist', order: 'asc', offset: '0', limit: '100' }]);
    let now = get(view);
    expect(now.total).toBe(1000);
    expect(now.items).toHaveLength(1000);
    expect(now.items[99]?.id).toBe('lc:t99');
    expect(now.items[100]).toBeUndefined();

    // Scrolled to rows 450..480: pages 4 only; the same range again asks nothing more.
    view.need(450, 480);
    view.need(455, 485);
    await host.settle();
    expect(host.of('api').map((a) => params(a).offset)).toEqual(['0', '400']);
    now = get(view);
    expect(now.items[450]?.id).toBe('lc:t450');
    expect(now.items[300]).toBeUndefined();

    // A range over a page boundary asks for both pages.
    view.need(590, 610);
    await host.settle();
    expect(host.of('api').map((a) => params(a).offset)).toEqual(['0', '400', '500', '600']);
    // Never past the end.
    view.need(990, 1100);
    await host.settle();
    expect(host.of('api').map((a) => params(a).offset).slice(-1)).toEqual(['900']);
    expect(view.pick([450, 2, 300, 0]).map((t) => t.id)).toEqual(['lc:t0', 'lc:t2', 'lc:t450']);
  });

  it('a list flung past pages asks for what is in view when a request comes back, not for every page it passed', async () => {
    host = scripted({ api: library(5000) });
    const view = createView(fetchTracks, { sort: 'artist', pageSize: 100 });
    host.hold('api');
    for (const at of [0, 450, 900, 1500, 2600]) view.need(at, at + 30);
    // Two requests out at most; the pages between were only passed.
    expect(host.held.map((h) => params(h.args).offset)).toEqual(['0', '400']);
    host.held[0].release();
    await host.settle();
    expect(host.held.map((h) => params(h.args).offset)).toEqual(['400', '2600']);
    host.hold('api', false);
    while (host.held.length) host.held[0].release();
    await host.settle();
    const now = get(view);
    expect(now.items).toHaveLength(5000);
    expect([now.items[0]?.id, now.items[450]?.id, now.items[2620]?.id, now.items[1500]]).toEqual(['lc:t0', 'lc:t450', 'lc:t2620', undefined]);
    // Every entry is an own element (a dense list), loaded or not.
    expect(Object.keys(now.items)).toHaveLength(5000);
  });

  it('a failed page shows the error and is asked again on the next need', async () => {
    host = scripted({ api: { error: 'Не запустился модуль музыки' } });
    const view = createView(fetchTracks, { sort: 'artist', pageSize: 50 });
    view.need(0, 10);
    await host.settle();
    expect(get(view)).toMatchObject({ loading: false, error: 'Не запустился модуль музыки' });
    host.answer('api', library(20));
    view.need(0, 10);
    await host.settle();
    expect(get(view)).toMatchObject({ loading: false, error: '', total: 20 });
  });
});

describe('sorting', () => {
  it.each([
    ['title', 'asc'],
    ['artist', 'asc'],
    ['year', 'asc'],
    ['added', 'desc'],
    ['plays', 'desc'],
  ])('a first click on %s sorts %s, the next reverses, the next again', async (key, first) => {
    host = scripted({ api: library(10) });
    const view = createView(fetchTracks, { sort: key === 'title' ? 'artist' : 'title' });
    view.need(0, 10);
    const orders: string[] = [];
    for (let i = 0; i < 3; i++) {
      view.sortBy(key);
      await host.settle();
      const asked = params(host.last('api')!);
      expect(asked.sort).toBe(key);
      orders.push(asked.order);
    }
    const second = first === 'asc' ? 'desc' : 'asc';
    expect(orders).toEqual([first, second, first]);
    expect(firstOrder(key)).toBe(first);
  });

  it('a reply for the old sort that comes after the new one is dropped', async () => {
    host = scripted({ api: library(10) });
    const view = createView(fetchTracks, { sort: 'title' });
    host.hold('api');
    view.need(0, 10);
    view.sortBy('title'); // reversed
    expect(host.held.map((h) => params(h.args).order)).toEqual(['asc', 'desc']);
    host.held[1].release();
    await host.settle();
    expect(get(view).items[0]?.id).toBe('lc:t9');
    host.held[0].release();
    await host.settle();
    expect(get(view).items[0]?.id).toBe('lc:t9');
    expect(get(view)).toMatchObject({ sort: 'title', order: 'desc', loading: false });
  });
});

describe('filter', () => {
  it('waits for the typing to pause, sends the last text, and drops a slower older reply', async () => {
    host = scripted({ api: library(30) });
    const view = createView(fetchTracks, { sort: 'artist' });
    view.need(0, 20);
    await host.settle();
    host.clear();
    host.hold('api');

    view.filter('Трек 1');
    await vi.advanceTimersByTimeAsync(FILTER_MS - 10);
    view.filter('Трек 2');
    expect(get(view).q).toBe('Трек 2');
    await vi.advanceTimersByTimeAsync(FILTER_MS);
    expect(host.held.map((h) => params(h.args).q)).toEqual(['Трек 2']);

    view.filter('Трек 1');
    await vi.advanceTimersByTimeAsync(FILTER_MS);
    expect(host.held.map((h) => params(h.args).q)).toEqual(['Трек 2', 'Трек 1']);
    // The newer query answers first; the older one, late, must not replace it.
    host.held[1].release();
    await host.settle();
    host.held[0].release();
    await host.settle();
    const now = get(view);
    expect(now.items.map((t) => t?.title)).toEqual(['Трек 1', ...Array.from({ length: 10 }, (_, i) => `Трек ${10 + i}`)]);
    expect(now.total).toBe(11);
  });

  it('sends no query for a blank filter and starts from the top', async () => {
    host = scripted({ api: library(500) });
    const view = createView(fetchTracks, { sort: 'artist', pageSize: 100 });
    view.need(300, 330);
    await host.settle();
    view.filter('  ');
    await vi.advanceTimersByTimeAsync(FILTER_MS);
    expect(host.count('api')).toBe(1); // the same (empty) query as before: nothing new to ask
    view.filter(' Трек 4 ');
    await vi.advanceTimersByTimeAsync(FILTER_MS);
    await host.settle();
    expect(params(host.last('api')!)).toMatchObject({ q: 'Трек 4', offset: '0' });
  });
});

describe('reload', () => {
  it('keeps the rows shown until the new reply replaces them, then takes the new length', async () => {
    let size = 5;
    const serve = (args: Record<string, unknown>) => library(size)(args);
    host = scripted({ api: serve });
    const view = createView(fetchTracks, { sort: 'artist' });
    view.need(0, 10);
    await host.settle();
    expect(get(view).total).toBe(5);

    size = 8;
    host.hold('api');
    view.reload();
    expect(get(view).items.map((t) => t?.id)).toHaveLength(5);
    expect(get(view).items[4]?.id).toBe('lc:t4');
    host.held[0].release();
    await host.settle();
    expect(get(view).total).toBe(8);
    expect(Array.from(get(view).items, (t) => t?.id)).toEqual(Array.from({ length: 8 }, (_, i) => `lc:t${i}`));
  });

  it('all() fetches every entry of the current query', async () => {
    host = scripted({ api: library(2500) });
    const view = createView(fetchTracks, { sort: 'artist', pageSize: 100 });
    view.need(0, 10);
    await host.settle();
    const all = await view.all();
    expect(all).toHaveLength(2500);
    expect(all[2499].id).toBe('lc:t2499');
  });
});

describe('multi-select', () => {
  // Each step: the row clicked, with which keys, and the selection after it.
  const steps: [number, { ctrl?: boolean; shift?: boolean }, number[]][] = [
    [3, {}, [3]],
    [5, { ctrl: true }, [3, 5]],
    [3, { ctrl: true }, [5]],
    [8, { shift: true }, [3, 4, 5, 6, 7, 8]], // from the last ctrl-clicked row (the anchor)
    [1, { shift: true }, [1, 2, 3]],
    [6, { shift: true, ctrl: true }, [1, 2, 3, 4, 5, 6]],
    [7, {}, [7]],
  ];
  it('click selects one, Ctrl adds or removes, Shift extends from the anchor', () => {
    let selection = emptySelection();
    for (const [index, keys, expected] of steps) {
      selection = select(selection, index, keys);
      expect([...selection.items].sort((a, b) => a - b), `after ${index} ${JSON.stringify(keys)}`).toEqual(expected);
    }
  });

  it('a Shift click with nothing selected yet selects just that row', () => {
    expect([...select(emptySelection(), 4, { shift: true }).items]).toEqual([4]);
  });
});

describe('folders', () => {
  it.each([
    ['', ['/m'], [['Папки', '']]],
    ['/home/u/Music', ['/home/u/Music'], [['Папки', ''], ['Music', '/home/u/Music']]],
    ['/home/u/Music/Rock/Album', ['/home/u/Music', '/data'], [['Папки', ''], ['Music', '/home/u/Music'], ['Rock', '/home/u/Music/Rock'], ['Album', '/home/u/Music/Rock/Album']]],
    // The nearest music folder wins when one lies inside another.
    ['/m/inner/x', ['/m', '/m/inner'], [['Папки', ''], ['inner', '/m/inner'], ['x', '/m/inner/x']]],
    // A folder that only starts with the same letters is not inside.
    ['/m2/x', ['/m'], [['Папки', ''], ['x', '/m2/x']]],
  ])('crumbs(%j)', (path, roots, expected) => {
    expect(crumbs(path, roots).map((c) => [c.name, c.path])).toEqual(expected);
  });

  it('reads a folder reply loosely and keeps only playable tracks', async () => {
    host = scripted({
      api: { path: '/m/a', parent: '/m', folders: [{ name: 'b', path: '/m/a/b', tracks: 3 }, { name: 'broken' }], tracks: [{ id: 'lc:x', title: 'X', artist: 'Y' }, { id: 'bad id' }] },
    });
    const page = await fetchFolder('/m/a');
    expect(params(host.last('api')!)).toEqual({ path: '/m/a' });
    expect(page).toEqual({ path: '/m/a', parent: '/m', folders: [{ name: 'b', path: '/m/a/b', tracks: 3 }], tracks: [{ id: 'lc:x', title: 'X', artist: 'Y' }] });
    await fetchFolder('');
    expect(host.last('api')!.path).toBe('/api/library/folders');
  });
});

describe('fixed filters', () => {
  it('an empty genre is sent as one (tracks without a genre), a missing one not at all', async () => {
    host = scripted({ api: library(3) });
    const without = createView(fetchTracks, { sort: 'artist', base: { genre: '' } });
    without.need(0, 10);
    const any = createView(fetchTracks, { sort: 'artist', base: { genre: undefined, folder: '/m/Rock & Roll' } });
    any.need(0, 10);
    await host.settle();
    const [first, second] = host.of('api').map((a) => String(a.path));
    expect(first).toBe('/api/library/tracks?genre=&sort=artist&order=asc&offset=0&limit=200');
    expect(second).toBe('/api/library/tracks?folder=%2Fm%2FRock%20%26%20Roll&sort=artist&order=asc&offset=0&limit=200');
  });
});
