import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { setTransport, type Message } from '../src/lib/bridge';
import { asked, downloadAll } from '../src/lib/downloads';
import * as offline from '../src/lib/offline';

const track = (n: number) => ({ id: `lc:t${n}`, title: `Песня ${n}`, artist: 'Артист' });

function native(unmetered: boolean | 'fails') {
  const calls: Message[] = [];
  setTransport({
    async post(message) {
      calls.push(message);
      if (message.method === 'net.unmetered') {
        if (unmetered === 'fails') throw 'нет ответа';
        return unmetered;
      }
      return null;
    },
  });
  return calls;
}

const downloads = (calls: Message[]) =>
  calls.filter((c) => c.method === 'offline.download').map((c) => (c.args.track as { id: string }).id);

afterEach(() => {
  setTransport(null);
  offline.items.set([]);
  offline.pending.set(new Set());
});

describe('downloadAll', () => {
  it.each([
    ['a metered network', false],
    ['an unknown network', 'fails' as const],
  ])('starts nothing on %s while whole playlists wait for an unmetered one', async (_, network) => {
    const calls = native(network);
    expect(await downloadAll([track(1), track(2)], true)).toBe('metered');
    expect(downloads(calls)).toEqual([]);
  });

  it('downloads anyway when asked to, or when the setting is off, without asking the network', async () => {
    let calls = native(false);
    expect(await downloadAll([track(1)], true, true)).toBe(1);
    expect(calls.map((c) => c.method)).toEqual(['offline.download']);
    calls = native(false);
    expect(await downloadAll([track(2)], false)).toBe(1);
    expect(calls.map((c) => c.method)).toEqual(['offline.download']);
  });

  it('skips tracks already downloaded, on their way, repeated or unplayable, and remembers the rest', async () => {
    const calls = native(true);
    offline.items.set([track(1)]);
    offline.pending.set(new Set([track(2).id]));
    const list = [track(1), track(2), track(3), track(3), { id: 'bad', title: 'x', artist: 'y' }, track(4)];
    expect(await downloadAll(list, true)).toBe(2);
    expect(downloads(calls)).toEqual(['lc:t3', 'lc:t4']);
    expect(get(asked).get('lc:t4')).toEqual(track(4));
  });
});
