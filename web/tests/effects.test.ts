import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { Scripted } from './scripted';

// Fresh modules per test: the effects, player and library stores are module state.
type Effects = typeof import('../src/lib/effects');
let fx: Effects;
let player: typeof import('../src/lib/player');
let library: typeof import('../src/lib/library');
let toasts: typeof import('../src/lib/toasts');
let scripted: typeof import('./scripted').scripted;

const ok = null;
const BASE = {
  'player.effects': ok,
  'player.speed': ok,
  'player.fade': ok,
  'player.sleep': ok,
  'player.loop': ok,
  'store.save': ok,
};

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  ({ scripted } = await import('./scripted'));
  fx = await import('../src/lib/effects');
  player = await import('../src/lib/player');
  library = await import('../src/lib/library');
  toasts = await import('../src/lib/toasts');
});

afterEach(() => {
  vi.useRealTimers();
});

const errors = () => get(toasts.toasts).filter((t) => t.kind === 'error').map((t) => t.text);

function playing(id = 'lc:one', position = 0, duration = 200) {
  player.state.set({ index: 0, id, playing: true, loading: false, position, duration });
}

describe('equalizer presets', () => {
  it('every preset has five gains inside the slider range and a unique id and name', () => {
    expect(new Set(fx.PRESETS.map((p) => p.id)).size).toBe(fx.PRESETS.length);
    expect(new Set(fx.PRESETS.map((p) => p.name)).size).toBe(fx.PRESETS.length);
    for (const preset of fx.PRESETS) {
      expect(preset.bands).toHaveLength(5);
      for (const gain of preset.bands) {
        expect(gain).toBeGreaterThanOrEqual(-12);
        expect(gain).toBeLessThanOrEqual(12);
        expect(gain * 2).toBe(Math.round(gain * 2)); // on the 0.5 dB grid the sliders use
      }
    }
    expect(fx.PRESETS.find((p) => p.id === 'flat')!.bands).toEqual([0, 0, 0, 0, 0]);
  });

  it.each(['bass', 'rock', 'night'])('applying "%s" sends its gains at once; a band moved by hand makes it "Свой"', async (id) => {
    const host = scripted(BASE);
    const preset = fx.PRESETS.find((p) => p.id === id)!;
    fx.applyPreset(id);
    await host.settle();
    expect(host.last('player.effects')).toEqual({ bands: preset.bands, level: true });
    expect(get(fx.sound)).toMatchObject({ bands: preset.bands, preset: id });

    vi.advanceTimersByTime(1000);
    fx.setBand(2, 7.3);
    await host.settle();
    const expected = [...preset.bands];
    expected[2] = 7.5; // snapped to the 0.5 dB grid
    expect(get(fx.sound)).toMatchObject({ bands: expected, preset: fx.CUSTOM });
    expect(fx.presetName(get(fx.sound).preset)).toBe('Свой');
    expect(host.last('player.effects')).toEqual({ bands: expected, level: true });
  });

  it('reset sends flat gains; gains outside the range are clamped; the loudness flag rides along', async () => {
    const host = scripted(BASE);
    fx.setBand(0, 40);
    fx.setLevel(false);
    await host.settle();
    expect(host.last('player.effects')).toEqual({ bands: [12, 0, 0, 0, 0], level: false });
    fx.resetBands();
    await host.settle();
    expect(host.last('player.effects')).toEqual({ bands: [0, 0, 0, 0, 0], level: false });
    expect(get(fx.sound).preset).toBe('flat');
  });
});

describe('throttled sends while dragging', () => {
  it('sends at most about ten calls a second and always the final value last', async () => {
    const host = scripted(BASE);
    // A 2-second drag with an input event every 16 ms.
    let gain = -12;
    for (let t = 0; t < 2000; t += 16) {
      gain = Math.min(12, gain + 0.5);
      fx.setBand(1, gain);
      vi.advanceTimersByTime(16);
    }
    fx.setBand(1, 3); // where the thumb stopped
    await host.settle();
    const sentDuringDrag = host.count('player.effects');
    expect(sentDuringDrag).toBeLessThanOrEqual(21);
    expect(sentDuringDrag).toBeGreaterThan(2); // the sound follows the drag, not only its end
    vi.advanceTimersByTime(500);
    await host.settle();
    expect(host.last('player.effects')).toEqual({ bands: [0, 3, 0, 0, 0], level: true });
    expect(host.count('player.effects')).toBeLessThanOrEqual(sentDuringDrag + 1);
  });

  it('speed drag: the last rate reaches the player, with the pitch flag', async () => {
    const host = scripted(BASE);
    fx.setKeepPitch(true);
    for (const rate of [1.05, 1.1, 1.15, 1.2, 1.25]) fx.setSpeed(rate);
    vi.advanceTimersByTime(300);
    await host.settle();
    expect(host.last('player.speed')).toEqual({ rate: 1.25, keepPitch: true });
    expect(fx.speedLabel(get(fx.sound).speed)).toBe('1.25×');
    expect(fx.speedLabel(1)).toBe('1×');
  });

  it('a failed send is shown to the user', async () => {
    const host = scripted({ ...BASE, 'player.effects': { error: 'Эквалайзер недоступен' } });
    fx.setBand(0, 3);
    await host.settle();
    expect(errors()).toContain('Эквалайзер недоступен');
  });
});

describe('sleep timer', () => {
  it('counts down from the end time, tells the player, and clears itself at zero', async () => {
    const host = scripted(BASE);
    expect(await fx.setSleep('15')).toBe(true);
    expect(host.last('player.sleep')).toEqual({ seconds: 900 });
    expect(get(fx.sleepLeft)).toBe(900);
    vi.advanceTimersByTime(60_000);
    expect(get(fx.sleepLeft)).toBe(840);
    vi.advanceTimersByTime(840_000);
    expect(get(fx.sleepLeft)).toBe(0);
    expect(get(fx.sleep)).toBeNull();
  });

  it('cancel sends 0 and stops the countdown; a refused start leaves no countdown', async () => {
    const host = scripted(BASE);
    await fx.setSleep('5');
    await fx.cancelSleep();
    expect(host.last('player.sleep')).toEqual({ seconds: 0 });
    expect(get(fx.sleep)).toBeNull();
    vi.advanceTimersByTime(10_000);
    expect(get(fx.sleepLeft)).toBe(0);

    host.answer('player.sleep', { error: 'Нет связи с приложением' });
    expect(await fx.setSleep('30')).toBe(false);
    expect(get(fx.sleep)).toBeNull();
    expect(errors()).toContain('Нет связи с приложением');
  });

  it('"end of track" sleeps for what is left of it at the current speed', async () => {
    const host = scripted(BASE);
    player.state.set({ index: 0, id: 'lc:one', playing: false, loading: false, position: 100, duration: 200 });
    fx.setSpeed(2);
    await fx.setSleep('track');
    expect(host.last('player.sleep')).toEqual({ seconds: 50 });
  });
});

describe('A-B loop', () => {
  it.each([
    ['B before A', 30, 10, false],
    ['B equal to A', 30, 30, false],
    ['B after A', 12, 40, true],
  ])('%s', async (_name, a, b, accepted) => {
    const host = scripted(BASE);
    playing();
    await fx.setLoopA(a);
    expect(await fx.setLoopB(b)).toBe(accepted);
    if (accepted) {
      expect(host.last('player.loop')).toEqual({ from: a, to: b });
      expect(fx.loopLabel(get(fx.loop))).toBe('A 0:12 – B 0:40');
    } else {
      expect(host.count('player.loop')).toBe(0);
      expect(errors()).toContain('Конец петли должен быть позже начала');
      expect(get(fx.loop).b).toBeNull();
    }
  });

  it('moving A past B drops B and clears the loop in the player; clear sends {0, 0}', async () => {
    const host = scripted(BASE);
    playing();
    await fx.setLoopA(10);
    await fx.setLoopB(20);
    await fx.setLoopA(25);
    expect(host.last('player.loop')).toEqual({ from: 0, to: 0 });
    expect(get(fx.loop)).toMatchObject({ a: 25, b: null });
    await fx.setLoopB(30);
    await fx.clearLoop();
    expect(host.last('player.loop')).toEqual({ from: 0, to: 0 });
    expect(fx.loopLabel(get(fx.loop))).toBe('');
  });

  it('nothing playing: no points are set', async () => {
    const host = scripted(BASE);
    expect(await fx.setLoopA(5)).toBe(false);
    expect(get(fx.loop).a).toBeNull();
    expect(host.count('player.loop')).toBe(0);
  });

  it('a new track drops the loop', async () => {
    const host = scripted({ ...BASE, 'store.load': null });
    await library.load();
    await fx.startEffects();
    playing('lc:one');
    await fx.setLoopA(5);
    await fx.setLoopB(9);
    playing('lc:one', 6); // a tick of the same track keeps it
    await host.settle();
    expect(get(fx.loop).b).toBe(9);
    playing('lc:two');
    await host.settle();
    expect(get(fx.loop)).toEqual({ a: null, b: null, id: null });
    expect(host.last('player.loop')).toEqual({ from: 0, to: 0 });
  });
});

describe('startEffects and saved settings', () => {
  const saved = {
    format: 'lumitone-library',
    version: 1,
    playlists: [],
    liked: [],
    settings: { theme: 'dark', bands: [3, -2, 0, 1.5, 6], preset: 'custom', level: false, fade: 6, speed: 1.25, keepPitch: true },
  };

  it('waits for the library, then sends the saved sound to the player', async () => {
    const host = scripted({ ...BASE, 'store.load': JSON.stringify(saved) });
    host.hold('store.load');
    const starting = fx.startEffects();
    const loading = library.load();
    await host.settle();
    expect(host.count('player.effects') + host.count('player.fade') + host.count('player.speed')).toBe(0);
    host.held[0].release();
    await loading;
    await starting;
    expect(host.last('player.effects')).toEqual({ bands: [3, -2, 0, 1.5, 6], level: false });
    expect(host.last('player.fade')).toEqual({ seconds: 6 });
    expect(host.last('player.speed')).toEqual({ rate: 1.25, keepPitch: true });
    expect(get(fx.sound)).toEqual({ bands: [3, -2, 0, 1.5, 6], preset: 'custom', level: false, fade: 6, speed: 1.25, keepPitch: true });
  });

  it('a speed the player reports from elsewhere (the desktop) shows and is kept, but not a stale one', async () => {
    const host = scripted({ ...BASE, 'store.load': JSON.stringify(saved), 'player.state': null });
    await library.load();
    await player.start();
    await fx.startEffects();
    const report = (speed: number) => host.emit('state', { index: 0, id: 'lc:one', playing: true, loading: false, position: 1, duration: 200, speed });
    report(1); // sent before the player took the saved speed
    expect(get(fx.sound).speed).toBe(1.25);
    vi.advanceTimersByTime(2000);
    report(1.25);
    report(1.5); // the desktop's media controls
    expect(get(fx.sound).speed).toBe(1.5);
    expect(fx.speedLabel(get(fx.sound).speed)).toBe('1.5×');
    fx.setSpeed(0.75);
    report(1.5); // still the old speed: the slider stays where it was put
    expect(get(fx.sound).speed).toBe(0.75);
    vi.advanceTimersByTime(2000);
    await host.settle();
    expect(host.last('player.speed')).toEqual({ rate: 0.75, keepPitch: true });
  });

  it('an unreadable library still starts with the defaults', async () => {
    const host = scripted({ ...BASE, 'store.load': '{broken' });
    await library.load();
    await fx.startEffects();
    expect(host.last('player.effects')).toEqual({ bands: [0, 0, 0, 0, 0], level: true });
    expect(host.last('player.speed')).toEqual({ rate: 1, keepPitch: false });
  });

  it('changes are saved with the library once a drag settles', async () => {
    let stored: string | null = null;
    const host = scripted({
      ...BASE,
      'store.load': () => stored,
      'store.save': (args) => {
        stored = String(args.data);
        return null;
      },
    });
    await library.load();
    await fx.startEffects();
    for (const gain of [1, 2, 3, 4]) fx.setBand(4, gain);
    fx.setFade(8);
    fx.setSpeed(0.75);
    await vi.advanceTimersByTimeAsync(2000);
    await host.settle();
    expect(host.count('store.save')).toBe(1);
    expect(JSON.parse(stored!).settings).toMatchObject({ bands: [0, 0, 0, 0, 4], preset: 'custom', fade: 8, speed: 0.75 });
  });
});

describe('position between reports', () => {
  it.each([
    ['playing moves with time', { playing: true, loading: false, position: 10, duration: 100 }, 1, 1500, 11.5],
    ['twice as fast at 2×', { playing: true, loading: false, position: 10, duration: 100 }, 2, 1500, 13],
    ['paused stays', { playing: false, loading: false, position: 10, duration: 100 }, 1, 5000, 10],
    ['loading stays', { playing: true, loading: true, position: 10, duration: 100 }, 1, 5000, 10],
    ['never past the end', { playing: true, loading: false, position: 99, duration: 100 }, 1, 5000, 100],
  ])('%s', async (_name, report, rate, elapsed, expected) => {
    const clock = await import('../src/lib/clock');
    clock.setRate(rate);
    clock.follow({ index: 0, id: 'lc:one', ...report }, 1000);
    expect(clock.estimate(1000 + elapsed)).toBeCloseTo(expected, 6);
  });

  it('a new report (or a seek) restarts from the reported position', async () => {
    const clock = await import('../src/lib/clock');
    player.state.set({ index: 0, id: 'lc:one', playing: true, loading: false, position: 50, duration: 100 });
    const before = clock.estimate();
    player.state.set({ index: 0, id: 'lc:one', playing: true, loading: false, position: 20, duration: 100 });
    expect(before).toBeGreaterThanOrEqual(50);
    expect(clock.estimate()).toBeLessThan(21);
  });
});
