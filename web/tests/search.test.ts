import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createSearch, DEBOUNCE_MS } from '../src/lib/search';
import { scripted, type Scripted } from './scripted';

const track = (n: number) => ({ id: `lc:track${n}`, title: `Песня ${n}`, artist: 'Артист' });

/** The module's reply for a query: the query's text becomes the first track's title, so replies are told apart. */
function reply(q: string, n = 1) {
  return {
    query: q,
    tracks: Array.from({ length: n }, (_, i) => ({ ...track(i + 1), title: `${q} ${i + 1}` })),
    artists: [{ id: 'arAAAAAAAAAAAAAAAA', name: 'Артист', tracks: n, cover: '' }],
    albums: [],
    total: n,
  };
}

const askedQuery = (args: Record<string, unknown>) => new URL('http://x' + String(args.path)).searchParams.get('q');

let host: Scripted;

beforeEach(() => {
  vi.useFakeTimers();
  host = scripted({ api: (args) => reply(askedQuery(args) ?? '') });
});

afterEach(() => {
  host.uninstall();
  vi.useRealTimers();
});

describe('search store', () => {
  it('waits for the typing to pause and sends only the last text, encoded', async () => {
    const search = createSearch();
    for (const text of ['р', 'ро', 'рок & ролл?']) {
      search.set(text);
      await vi.advanceTimersByTimeAsync(DEBOUNCE_MS - 50);
    }
    expect(host.count('api')).toBe(0);
    expect(get(search).loading).toBe(true);

    await vi.advanceTimersByTimeAsync(50);
    await host.settle();
    expect(host.of('api').map((a) => a.path)).toEqual([`/api/search?q=${encodeURIComponent('рок & ролл?')}&limit=200`]);
    const now = get(search);
    expect(now).toMatchObject({ query: 'рок & ролл?', loading: false, error: '', total: 1 });
    expect(now.tracks[0].title).toBe('рок & ролл? 1');
    expect(now.artists).toHaveLength(1);
  });

  it('drops a reply that arrives after a newer query was sent', async () => {
    host.hold('api');
    const search = createSearch();
    search.set('старый');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    search.set('новый');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    expect(host.held.map((h) => askedQuery(h.args))).toEqual(['старый', 'новый']);

    host.held[1].release(); // the newer reply first…
    await host.settle();
    host.held[0].release(); // …then the older, slower one
    await host.settle();
    expect(get(search).query).toBe('новый');
    expect(get(search).tracks[0].title).toBe('новый 1');

    // A failing stale call must not put an error over good results either.
    search.set('третий');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    search.set('новый2');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    host.held[1].release();
    await host.settle();
    host.held[0].fail('Не запустился модуль музыки');
    await host.settle();
    expect(get(search)).toMatchObject({ query: 'новый2', error: '', loading: false });
  });

  it('shows an error, keeps it until retry, and retry sends the same query at once', async () => {
    host.answer('api', { error: 'Не запустился модуль музыки' });
    const search = createSearch();
    search.set('джаз');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    await host.settle();
    expect(get(search)).toMatchObject({ query: 'джаз', loading: false, error: 'Не запустился модуль музыки' });

    host.answer('api', (args) => reply(askedQuery(args) ?? ''));
    search.retry();
    await host.settle();
    expect(host.count('api')).toBe(2);
    expect(get(search)).toMatchObject({ query: 'джаз', error: '', total: 1 });
  });

  it.each([
    ['an empty', ''],
    ['a blank', '   '],
  ])('%s query clears the results without a call, and cancels one on its way', async (_name, blank) => {
    const search = createSearch();
    search.set('блюз');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    await host.settle();
    expect(get(search).tracks).toHaveLength(1);

    host.hold('api');
    search.set('блюзы');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    search.set(blank);
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS * 2);
    host.held[0].release();
    await host.settle();
    expect(host.count('api')).toBe(2);
    expect(get(search)).toEqual({ query: '', loading: false, error: '', tracks: [], artists: [], albums: [], total: 0 });
  });

  it('keeps the previous results on screen while the next query loads', async () => {
    const search = createSearch();
    search.set('a');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    await host.settle();
    search.set('ab');
    expect(get(search)).toMatchObject({ loading: true, query: 'ab' });
    expect(get(search).tracks[0].title).toBe('a 1');
  });

  it('drops malformed tracks the player would refuse', async () => {
    host.answer('api', { tracks: [track(1), { id: 'bad id', title: 'x' }, null, 'text'], artists: 'nope', total: 3 });
    const search = createSearch();
    search.set('x');
    await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    await host.settle();
    expect(get(search).tracks.map((t) => t.id)).toEqual(['lc:track1']);
    expect(get(search).artists).toEqual([]);
    expect(get(search).albums).toEqual([]);
  });
});
