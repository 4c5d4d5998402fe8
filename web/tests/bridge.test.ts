import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Each test gets a fresh bridge module, so transports and listeners never leak between tests.
type BridgeModule = typeof import('../src/lib/bridge');
let bridge: BridgeModule;
let scripted: typeof import('./scripted').scripted;

beforeEach(async () => {
  vi.resetModules();
  bridge = await import('../src/lib/bridge');
  ({ scripted } = await import('./scripted'));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('call', () => {
  it('posts the method and args and resolves with the reply', async () => {
    const host = scripted({ 'player.state': null, api: (args) => ({ echo: args.path }) });
    await expect(bridge.call('api', { path: '/api/artist?id=1' })).resolves.toEqual({ echo: '/api/artist?id=1' });
    await expect(bridge.call('player.state')).resolves.toBeNull();
    expect(host.calls).toEqual([
      { method: 'api', args: { path: '/api/artist?id=1' } },
      { method: 'player.state', args: {} },
    ]);
  });

  it.each([
    ['a text', { error: 'Нет связи с сервером' }],
    ['an Error', new Error('Нет связи с сервером')],
  ])('rejects with the native text when the host rejects with %s', async (_kind, answer) => {
    scripted({ api: answer });
    const failure = await bridge.call('api', { path: '/x' }).then(() => null, (error: InstanceType<BridgeModule['BridgeError']>) => error);
    expect(failure).toBeInstanceOf(bridge.BridgeError);
    expect(failure?.message).toBe('Нет связи с сервером');
    expect(failure?.method).toBe('api');
  });

  it('sends args held in reactive state (a Proxy, as Svelte keeps $state objects) as plain data', async () => {
    // WebKit's postMessage cannot clone a Proxy and throws; the scripted host clones the same way.
    const host = scripted({ 'player.setQueue': null });
    const track = new Proxy({ id: 'lc:abc', title: 'Песня', artist: 'Артист' }, {});
    await expect(bridge.call('player.setQueue', { tracks: [track], index: 0 })).resolves.toBeNull();
    expect(host.last('player.setQueue')).toEqual({ tracks: [{ id: 'lc:abc', title: 'Песня', artist: 'Артист' }], index: 0 });
  });

  it('rejects with the no-host text when the page runs outside the player', async () => {
    bridge.setTransport(null);
    const failure = await bridge.call('player.toggle').then(() => null, (error: InstanceType<BridgeModule['BridgeError']>) => error);
    expect(failure).toBeInstanceOf(bridge.BridgeError);
    expect(failure?.message).toBe(bridge.NO_HOST);
  });

  it('uses the "lumi" message handler when the page runs in the player', async () => {
    const postMessage = vi.fn(async (body: unknown) => ({ got: body }));
    vi.stubGlobal('window', { webkit: { messageHandlers: { lumi: { postMessage } } } });
    vi.resetModules();
    const fresh: BridgeModule = await import('../src/lib/bridge');
    await expect(fresh.call('device.name')).resolves.toEqual({ got: { method: 'device.name', args: {} } });
    postMessage.mockRejectedValueOnce(new Error('unknown method'));
    await expect(fresh.call('nope')).rejects.toThrow('unknown method');
  });
});

describe('events', () => {
  it('a throwing listener does not keep the event from the others', () => {
    const host = scripted();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    bridge.on('state', () => {
      throw new Error('broken screen');
    });
    bridge.on('state', (payload) => seen.push(payload));
    expect(() => host.emit('state', { index: 0 })).not.toThrow();
    expect(seen).toEqual([{ index: 0 }]);
    expect(error).toHaveBeenCalledOnce();
  });

  it('unsubscribing stops delivery to that listener only, also from inside a dispatch', () => {
    const host = scripted();
    const seen: string[] = [];
    const offA = bridge.on('offline', () => {
      seen.push('a');
      offA();
    });
    bridge.on('offline', () => seen.push('b'));
    const offC = bridge.on('offline', () => seen.push('c'));
    bridge.on('state', () => seen.push('state'));
    offC();
    host.emit('offline', {});
    host.emit('offline', {});
    expect(seen).toEqual(['a', 'b', 'b']);
  });

  it('a listener added while an event is delivered gets the next event, not this one', () => {
    const host = scripted();
    const seen: string[] = [];
    // Otherwise a screen mounted by an event would see that same event a second time.
    const again = () => {
      seen.push('again');
      bridge.on('state', again);
    };
    bridge.on('state', () => {
      seen.push('first');
      bridge.on('state', () => seen.push('late'));
    });
    bridge.on('state', again);
    host.emit('state', {});
    expect(seen).toEqual(['first', 'again']);
    host.emit('state', {});
    expect(seen.slice(2)).toEqual(['first', 'again', 'late']);
  });

  it('install makes window.__lumi deliver events to listeners', () => {
    const win: Record<string, unknown> = {};
    vi.stubGlobal('window', win);
    bridge.install();
    const seen: unknown[] = [];
    bridge.on('link', (payload) => seen.push(payload));
    (win.__lumi as (name: string, payload: unknown) => void)('link', { url: 'lumitone://listen' });
    expect(seen).toEqual([{ url: 'lumitone://listen' }]);
  });

  it('haptic never throws, with or without a host pulse', () => {
    vi.stubGlobal('window', {});
    expect(() => bridge.haptic()).not.toThrow();
    vi.stubGlobal('window', { __haptic: () => { throw new Error('no device'); } });
    expect(() => bridge.haptic()).not.toThrow();
  });
});
