import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

type FoldersModule = typeof import('../src/lib/folders');
let folders: FoldersModule;
let host: import('./scripted').Scripted;

const status = (extra: Record<string, unknown> = {}) => ({
  folders: [{ path: '/home/u/Music', tracks: 12, present: true, scanning: false }],
  fromEnv: false,
  scanning: false,
  tracks: 12,
  scanned: 12,
  ...extra,
});

const statusCalls = () => host.of('api').filter((a) => a.path === '/api/library/status').length;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  const { scripted } = await import('./scripted');
  host = scripted({
    api: status(),
    'folders.get': { folders: ['/home/u/Music'], fromEnv: false },
  });
  folders = await import('../src/lib/folders');
});

afterEach(() => {
  host.uninstall();
  vi.useRealTimers();
});

describe('scan progress', () => {
  it('polls the status every second while a scan runs and someone watches, and stops after', async () => {
    let scanned = 0;
    host.answer('api', () => {
      scanned += 10;
      return status({ scanning: scanned < 30, scanned, tracks: scanned });
    });
    const stop = folders.watch();
    await host.settle();
    expect(folders.progressText(get(folders.status))).toBe('Идёт чтение папок: 10 файлов');
    const revisions = [get(folders.revision)];
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(folders.POLL_MS);
      revisions.push(get(folders.revision));
    }
    // 10, 20, 30 (done): then no more asking.
    expect(statusCalls()).toBe(3);
    expect(get(folders.status)).toMatchObject({ scanning: false, tracks: 30 });
    expect(folders.progressText(get(folders.status))).toBe('');
    // Each change of the track count told the views.
    expect(new Set(revisions).size).toBe(3);
    stop();
  });

  it('tells a following view of each change after it started, and of none once it stopped', async () => {
    let scanned = 0;
    host.answer('api', () => {
      scanned += 10;
      return status({ scanning: scanned < 30, scanned, tracks: scanned });
    });
    let changes = 0;
    const stop = folders.follow(() => changes++);
    await host.settle();
    expect(changes).toBe(1); // 0 -> 10 tracks: the first reply is a change too
    await vi.advanceTimersByTimeAsync(folders.POLL_MS);
    expect(changes).toBe(2);
    stop();
    folders.revision.update((n) => n + 1);
    expect(changes).toBe(2);
  });

  it('does not poll once nobody watches', async () => {
    host.answer('api', status({ scanning: true, scanned: 1 }));
    const stop = folders.watch();
    await host.settle();
    stop();
    stop(); // twice is harmless
    await vi.advanceTimersByTimeAsync(folders.POLL_MS * 5);
    expect(statusCalls()).toBe(1);
  });

  it.each([
    [1, 'Идёт чтение папок: 1 файл'],
    [3, 'Идёт чтение папок: 3 файла'],
    [11, 'Идёт чтение папок: 11 файлов'],
  ])('progress of %i', (scanned, text) => {
    expect(folders.progressText(folders.readStatus(status({ scanning: true, scanned })))).toBe(text);
  });

  it('reads a status loosely', () => {
    expect(folders.readStatus({ folders: [{ path: '/a' }, { tracks: 3 }], tracks: 'many' })).toEqual({
      folders: [{ path: '/a', tracks: 0, present: true, scanning: false }],
      fromEnv: false,
      scanning: false,
      tracks: 0,
      scanned: 0,
    });
    expect(folders.readStatus(null)).toBeNull();
  });
});

describe('changing the folders', () => {
  it('a folder picked in the chooser is added and its scan watched', async () => {
    host.answer('folders.choose', { folders: ['/home/u/Music', '/data/Музыка'], added: '/data/Музыка' });
    host.answer('api', status({ scanning: true, scanned: 0 }));
    expect(await folders.choose()).toBe('/data/Музыка');
    expect(get(folders.folders)).toEqual(['/home/u/Music', '/data/Музыка']);
    expect(get(folders.status)?.scanning).toBe(true);
    expect(get(folders.choosing)).toBe(false);
  });

  it('a cancelled chooser changes nothing; a second click while it is open asks nothing', async () => {
    host.answer('folders.choose', { folders: ['/home/u/Music'], added: null });
    host.hold('folders.choose');
    const first = folders.choose();
    expect(await folders.choose()).toBeNull();
    expect(host.count('folders.choose')).toBe(1);
    host.held[0].release();
    expect(await first).toBeNull();
    expect(statusCalls()).toBe(0);
  });

  it('remove and rescan send their calls and take the replies', async () => {
    host.answer('folders.remove', { folders: [] });
    host.answer('folders.rescan', status({ scanning: true, scanned: 0, tracks: 0 }));
    expect(await folders.remove('/home/u/Music')).toBe(true);
    expect(host.last('folders.remove')).toEqual({ path: '/home/u/Music' });
    expect(get(folders.folders)).toEqual([]);
    expect(await folders.rescan()).toBe(true);
    expect(get(folders.status)).toMatchObject({ scanning: true, tracks: 0 });
  });

  it('a refusal is shown and changes nothing', async () => {
    const toasts = await import('../src/lib/toasts');
    folders.folders.set(['/a']);
    host.answer('folders.remove', { error: 'Папки заданы переменной LUMI_MUSIC_DIRS' });
    expect(await folders.remove('/a')).toBe(false);
    expect(get(folders.folders)).toEqual(['/a']);
    expect(get(toasts.toasts).map((t) => t.text)).toEqual(['Папки заданы переменной LUMI_MUSIC_DIRS']);
  });

  it('fromEnv comes from the native side and from the status', async () => {
    host.answer('folders.get', { folders: ['/env/a'], fromEnv: true });
    await folders.load();
    expect([get(folders.folders), get(folders.fromEnv)]).toEqual([['/env/a'], true]);
  });
});
