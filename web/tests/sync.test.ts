import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { setTransport } from '../src/lib/bridge';
import * as library from '../src/lib/library';
import { resetSync, syncNow, syncState } from '../src/lib/sync';
import type { Track } from '../src/lib/types';

const t = (n: number): Track => ({ id: `fs:t${n}`, title: `Песня ${n}`, artist: 'Кино' });

type Service = { version: number; library: Record<string, unknown> | null; reachable: boolean; writes: number };

/** A scripted native side whose relay talks to an in-memory copy of the service's library endpoints. */
function native(service: Service, options: { signedIn?: boolean; beforePut?: () => void } = {}) {
  const store = { text: null as string | null };
  setTransport({
    async post(message) {
      const args = message.args;
      switch (message.method) {
        case 'store.load':
          return store.text;
        case 'store.save':
          store.text = String(args.data);
          return null;
        case 'auth.get':
          return options.signedIn ?? true;
        case 'api':
          if (!service.reachable) throw 'Нет связи с сервером';
          if (args.path === '/api/library') return { version: service.version, library: service.library };
          throw 'Сервер ответил 404';
        case 'send': {
          if (!service.reachable) throw 'Нет связи с сервером';
          options.beforePut?.();
          const body = JSON.parse(String(args.body));
          if (body.version !== service.version) throw 'Сервер ответил 409';
          service.version += 1;
          service.library = body.library;
          service.writes += 1;
          return { version: service.version };
        }
      }
      throw 'unknown method';
    },
  });
  return store;
}

const names = (value: unknown) => ((value as { playlists: { name: string }[] }).playlists ?? []).map((list) => list.name);
const liked = (value: unknown) => ((value as { liked: Track[] }).liked ?? []).map((track) => track.id);

beforeEach(async () => {
  resetSync();
});

afterEach(async () => {
  await library.flush();
  setTransport(null);
});

async function start(service: Service, options?: Parameters<typeof native>[1]) {
  const store = native(service, options);
  await library.load();
  return store;
}

describe('library sync', () => {
  it('pushes edits made offline once the service can be reached, and keeps them locally meanwhile', async () => {
    const service: Service = { version: 3, library: { playlists: [], liked: [t(9)], likedAt: { 'fs:t9': 1 } }, reachable: false, writes: 0 };
    const store = await start(service);
    library.createPlaylist('В дороге', [t(1)]);
    library.toggleLike(t(2));
    await syncNow();
    expect(get(syncState)).toEqual({ state: 'failed', problem: 'Нет связи с сервером' });
    await library.flush();
    expect(names(JSON.parse(store.text!))).toEqual(['В дороге']);

    service.reachable = true;
    await syncNow();
    expect(get(syncState).state).toBe('done');
    expect(names(service.library)).toEqual(['В дороге']);
    expect(liked(service.library)).toEqual(['fs:t2', 'fs:t9']);
    // The service's like came down too, and was saved.
    await library.flush();
    expect(liked(JSON.parse(store.text!))).toEqual(['fs:t2', 'fs:t9']);
  });

  it('on a conflict reads the other computer\'s copy, merges and pushes again', async () => {
    const service: Service = { version: 0, library: null, reachable: true, writes: 0 };
    let raced = false;
    await start(service, {
      beforePut: () => {
        if (raced) return;
        raced = true;
        // The other computer writes between this one's read and write.
        service.version = 1;
        service.library = { playlists: [{ id: 'other', name: 'С работы', tracks: [t(5)], created: 1, updated: 1 }], liked: [] };
      },
    });
    library.createPlaylist('Из дома');
    await syncNow();
    expect(service.version).toBe(2);
    expect(names(service.library).sort()).toEqual(['Из дома', 'С работы']);
    expect(names(get(library.doc)).sort()).toEqual(['Из дома', 'С работы']);
  });

  it('a removal made here reaches the service as a tombstone, and is not undone by its copy', async () => {
    const service: Service = {
      version: 1,
      library: { playlists: [{ id: 'p', name: 'Старый', tracks: [], created: 1, updated: 1 }], liked: [t(1)], likedAt: { 'fs:t1': 1 } },
      reachable: true,
      writes: 0,
    };
    await start(service);
    await syncNow();
    expect(names(get(library.doc))).toEqual(['Старый']);
    expect(service.writes).toBe(0); // nothing new here: nothing pushed
    library.deletePlaylist('p');
    library.toggleLike(t(1));
    await syncNow();
    expect(names(service.library)).toEqual([]);
    expect(liked(service.library)).toEqual([]);
    expect(Object.keys((service.library as { removed: { playlists: object } }).removed.playlists)).toEqual(['p']);
    // Nothing changed since: another sync reads and leaves everything as it is.
    const writes = service.writes;
    await syncNow();
    expect(service.writes).toBe(writes);
  });

  it('does nothing while signed out: the library file alone counts', async () => {
    const service: Service = { version: 0, library: null, reachable: true, writes: 0 };
    await start(service, { signedIn: false });
    library.createPlaylist('Только здесь');
    await syncNow();
    expect(get(syncState)).toEqual({ state: 'off' });
    expect(service.library).toBeNull();
  });

  it('settings stay on each computer', async () => {
    const service: Service = { version: 0, library: null, reachable: true, writes: 0 };
    await start(service);
    library.setSettings({ theme: 'dark' });
    await syncNow();
    expect(service.library).not.toHaveProperty('settings');
  });
});
