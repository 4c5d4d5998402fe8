import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

let lib: typeof import('../src/lib/library');
let quit: typeof import('../src/lib/quit');
let host: import('./scripted').Scripted;
let stored: string | null;

// The page's window, as far as "pagehide" goes (the tests run in node).
const page = new EventTarget();
Object.assign(globalThis, { addEventListener: page.addEventListener.bind(page) });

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
    'app.quitReady': null,
  });
  lib = await import('../src/lib/library');
  quit = await import('../src/lib/quit');
  await lib.load();
  quit.watchQuit();
  host.clear();
});

afterEach(() => vi.useRealTimers());

describe('quit', () => {
  it('a "quit" event writes the save still waiting for its pause, then answers', async () => {
    lib.createPlaylist('Перед выходом');
    expect(host.count('store.save')).toBe(0);
    host.emit('quit', {});
    await host.settle();
    expect(host.calls.map((c) => c.method)).toEqual(['store.save', 'store.load', 'app.quitReady']);
    expect(JSON.parse(stored!).playlists.map((p: { name: string }) => p.name)).toEqual(['Перед выходом']);
  });

  it('answers even when there was nothing to write, or the write failed', async () => {
    host.emit('quit', {});
    await host.settle();
    expect(host.calls.map((c) => c.method)).toEqual(['app.quitReady']);
    host.clear();
    host.answer('store.save', { error: 'Диск заполнен' });
    lib.createPlaylist('x');
    host.emit('quit', {});
    await host.settle();
    expect(host.count('app.quitReady')).toBe(1);
  });

  it('the page going away writes the pending save', async () => {
    lib.createPlaylist('Закрыто');
    page.dispatchEvent(new Event('pagehide'));
    await host.settle();
    expect(host.count('store.save')).toBe(1);
    expect(JSON.parse(stored!).playlists.map((p: { name: string }) => p.name)).toEqual(['Закрыто']);
  });
});
