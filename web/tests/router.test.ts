import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

type RouterModule = typeof import('../src/lib/router');

/** Just enough of a window for the router: the address's fragment, hashchange and history. */
function fakeWindow(hash = '', historyLength = 1) {
  const handlers: Array<() => void> = [];
  const location = { hash };
  const history = { length: historyLength, back: vi.fn() };
  const window = { addEventListener: (name: string, fn: () => void) => name === 'hashchange' && handlers.push(fn) };
  vi.stubGlobal('location', location);
  vi.stubGlobal('history', history);
  vi.stubGlobal('window', window);
  return { location, history, fireHashChange: (next: string) => { location.hash = next; handlers.forEach((fn) => fn()); } };
}

async function loadRouter(): Promise<RouterModule> {
  vi.resetModules();
  return import('../src/lib/router');
}

afterEach(() => vi.unstubAllGlobals());

describe('parse and format', () => {
  let router: RouterModule;
  beforeEach(async () => {
    router = await loadRouter();
  });

  it.each([
    ['', { name: 'home' }],
    ['#', { name: 'home' }],
    ['#/', { name: 'home' }],
    ['#/nowhere', { name: 'home' }],
    ['#/__proto__', { name: 'home' }],
    ['#/search', { name: 'search' }],
    ['#search', { name: 'search' }],
    ['#/playlist/p1', { name: 'playlist', id: 'p1' }],
    ['#/album/lc%3Aabc%2F1', { name: 'album', id: 'lc:abc/1' }],
    ['#/artist/%D0%90%D0%B1%D0%B2', { name: 'artist', id: 'Абв' }],
    ['#/library/', { name: 'library' }],
  ])('%j → %j', (hash, route) => {
    expect(router.parse(hash)).toEqual(route);
  });

  it.each(['lc:abc', 'a/b c#d?e%f', 'Плейлист № 1', ''])('an id %j survives format → parse', (id) => {
    const route = id ? { name: 'album' as const, id } : { name: 'album' as const };
    expect(router.parse(router.format(route))).toEqual(route);
  });
});

describe('navigation', () => {
  it('starts at the screen in the address, so a reload comes back to it', async () => {
    fakeWindow('#/playlist/p7');
    const router = await loadRouter();
    expect(get(router.route)).toEqual({ name: 'playlist', id: 'p7' });
  });

  it('go writes the fragment and the route; a hashchange (back/forward) moves the route', async () => {
    const win = fakeWindow('#/home');
    const router = await loadRouter();
    router.go('album', 'lc:a/b');
    expect(win.location.hash).toBe('#/album/lc%3Aa%2Fb');
    expect(get(router.route)).toEqual({ name: 'album', id: 'lc:a/b' });
    win.fireHashChange('#/queue');
    expect(get(router.route)).toEqual({ name: 'queue' });
  });

  it('back uses the history when there is one, else goes home', async () => {
    let win = fakeWindow('#/search', 3);
    let router = await loadRouter();
    router.back();
    expect(win.history.back).toHaveBeenCalledOnce();

    win = fakeWindow('#/search', 1);
    router = await loadRouter();
    router.back();
    expect(win.history.back).not.toHaveBeenCalled();
    expect(win.location.hash).toBe('#/home');
    expect(get(router.route)).toEqual({ name: 'home' });
  });

  it('works without a window (tests, tools): go only sets the route', async () => {
    const router = await loadRouter();
    router.go('settings');
    expect(get(router.route)).toEqual({ name: 'settings' });
  });
});
