// Sound settings (equalizer, loudness, fades, speed), the sleep timer and the
// A-B loop. The native player forgets nothing it is told, but it starts fresh at
// each launch, so the saved settings are sent to it again once the library is read.

import { get, writable } from 'svelte/store';
import { call } from './bridge';
import * as library from './library';
import type { Settings } from './library';
import { state as playerState, speed as playerSpeed, speedSent } from './player';
import { estimate, setRate } from './clock';
import { notify } from './toasts';
import { time } from './format';

export const BANDS = [60, 230, 910, 3600, 14000] as const;
export const BAND_LABELS = ['60 Гц', '230 Гц', '910 Гц', '3,6 кГц', '14 кГц'] as const;
export const GAIN_MIN = -12;
export const GAIN_MAX = 12;

export interface Preset {
  id: string;
  name: string;
  bands: number[];
}

export const CUSTOM = 'custom';
export const CUSTOM_NAME = 'Свой';

export const PRESETS: Preset[] = [
  { id: 'flat', name: 'Без эффектов', bands: [0, 0, 0, 0, 0] },
  { id: 'bass', name: 'Басы', bands: [6, 4, 0, -1, 0] },
  { id: 'treble', name: 'Высокие', bands: [-1, 0, 0, 4, 6] },
  { id: 'vocal', name: 'Вокал', bands: [-2, -1, 3, 4, 1] },
  { id: 'rock', name: 'Рок', bands: [4, 1.5, -2, 2.5, 4] },
  { id: 'electronic', name: 'Электроника', bands: [5, 2, -1, 2, 4.5] },
  { id: 'acoustic', name: 'Акустика', bands: [2.5, 1.5, 1, 2, 1.5] },
  // Quieter lows and highs so it stays gentle at low volume late at night.
  { id: 'night', name: 'Поздний вечер', bands: [-3, -1, 1, -1, -4] },
];

export const FADES = [0, 2, 4, 6, 8, 12] as const;
export const SPEED_MIN = 0.5;
export const SPEED_MAX = 2;
export const SLEEP_MINUTES = [5, 15, 30, 45, 60, 90] as const;

/** The library settings that shape the sound. */
export type Sound = Pick<Settings, 'bands' | 'preset' | 'level' | 'fade' | 'speed' | 'keepPitch'>;

const DEFAULT: Sound = { bands: [0, 0, 0, 0, 0], preset: 'flat', level: true, fade: 0, speed: 1, keepPitch: false };

/** What the effects screen shows and the player was last told. */
export const sound = writable<Sound>({ ...DEFAULT, bands: [...DEFAULT.bands] });

const clampGain = (gain: number) => Math.max(GAIN_MIN, Math.min(GAIN_MAX, Math.round(gain * 2) / 2));
const clampSpeed = (rate: number) => Math.max(SPEED_MIN, Math.min(SPEED_MAX, Math.round(rate * 100) / 100));

/** "1×", "1.25×", "0.5×". */
export const speedLabel = (rate: number) => `${Number(clampSpeed(rate).toFixed(2))}×`;

export function presetName(id: string): string {
  return PRESETS.find((preset) => preset.id === id)?.name ?? CUSTOM_NAME;
}

function report(error: unknown): void {
  notify(error instanceof Error ? error.message : String(error), 'error');
}

/**
 * Calls `send` at most once per `ms` while values keep coming (a slider being
 * dragged), and always with the latest value last, so the player ends up where
 * the slider stopped.
 */
export function throttle<T>(send: (value: T) => void, ms: number): { (value: T): void; flush(): void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let pending: { value: T } | null = null;
  const fire = () => {
    timer = null;
    if (!pending) return;
    const { value } = pending;
    pending = null;
    send(value);
    timer = setTimeout(fire, ms);
  };
  const throttled = (value: T) => {
    pending = { value };
    if (!timer) fire();
  };
  throttled.flush = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (pending) {
      const { value } = pending;
      pending = null;
      send(value);
    }
  };
  return throttled;
}

const SEND_MS = 100;

const sendEffects = throttle((value: { bands: number[]; level: boolean }) => {
  call('player.effects', value).catch(report);
}, SEND_MS);

const sendSpeed = throttle((value: { rate: number; keepPitch: boolean }) => {
  speedSent();
  call('player.speed', value).catch(report);
}, SEND_MS);

// Saving writes the whole library, so it waits until a drag has settled.
const SAVE_MS = 400;
let saveTimer: ReturnType<typeof setTimeout> | null = null;

function persist(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    const { bands, preset, level, fade, speed, keepPitch } = get(sound);
    library.setSettings({ bands: [...bands], preset, level, fade, speed, keepPitch });
  }, SAVE_MS);
}

function change(patch: Partial<Sound>): Sound {
  const next = { ...get(sound), ...patch };
  sound.set(next);
  persist();
  return next;
}

/** One band moved by hand: the preset becomes "Свой". */
export function setBand(index: number, gain: number): void {
  if (index < 0 || index >= BANDS.length || !Number.isFinite(gain)) return;
  const bands = [...get(sound).bands];
  bands[index] = clampGain(gain);
  const next = change({ bands, preset: CUSTOM });
  sendEffects({ bands, level: next.level });
}

export function applyPreset(id: string): void {
  const preset = PRESETS.find((entry) => entry.id === id);
  if (!preset) return;
  const next = change({ bands: [...preset.bands], preset: preset.id });
  sendEffects({ bands: [...preset.bands], level: next.level });
  sendEffects.flush();
}

/** "Сбросить": every band back to 0 dB. */
export const resetBands = () => applyPreset('flat');

export function setLevel(level: boolean): void {
  const next = change({ level });
  sendEffects({ bands: [...next.bands], level });
  sendEffects.flush();
}

export function setFade(seconds: number): void {
  const fade = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  change({ fade });
  call('player.fade', { seconds: fade }).catch(report);
}

export function setSpeed(rate: number): void {
  if (!Number.isFinite(rate)) return;
  const next = change({ speed: clampSpeed(rate) });
  setRate(next.speed);
  sendSpeed({ rate: next.speed, keepPitch: next.keepPitch });
}

export function setKeepPitch(keepPitch: boolean): void {
  const next = change({ keepPitch });
  sendSpeed({ rate: next.speed, keepPitch });
  sendSpeed.flush();
}

/** Sends what is still held back by the throttles (a slider let go). */
export function flushSends(): void {
  sendEffects.flush();
  sendSpeed.flush();
}

// --- Sleep timer -----------------------------------------------------------

export interface Sleep {
  /** Date.now() when playback stops. */
  end: number;
  /** What was chosen: minutes as text, or "track". */
  choice: string;
}

export const sleep = writable<Sleep | null>(null);
/** Whole seconds left on the sleep timer; 0 when none runs. */
export const sleepLeft = writable(0);
let sleepTicker: ReturnType<typeof setInterval> | null = null;

function tickSleep(): void {
  const timer = get(sleep);
  const left = timer ? Math.max(0, Math.ceil((timer.end - Date.now()) / 1000)) : 0;
  sleepLeft.set(left);
  if (left === 0) {
    if (sleepTicker) clearInterval(sleepTicker);
    sleepTicker = null;
    if (timer) sleep.set(null);
  }
}

/**
 * Starts the sleep timer: `choice` is a number of minutes as text, or "track"
 * for the end of the current track; "off" or "" cancels.
 */
export async function setSleep(choice: string): Promise<boolean> {
  let seconds = 0;
  if (choice === 'track') {
    const now = get(playerState);
    if (!now || !(now.duration > 0)) {
      notify('Сейчас ничего не играет', 'error');
      return false;
    }
    seconds = Math.max(1, Math.ceil((now.duration - estimate()) / get(sound).speed));
  } else if (choice && choice !== 'off') {
    const minutes = Number(choice);
    if (!Number.isFinite(minutes) || minutes <= 0) return false;
    seconds = Math.round(minutes * 60);
  }
  try {
    await call('player.sleep', { seconds });
  } catch (error) {
    report(error);
    return false;
  }
  if (sleepTicker) clearInterval(sleepTicker);
  sleepTicker = null;
  if (seconds === 0) {
    sleep.set(null);
    sleepLeft.set(0);
    return true;
  }
  sleep.set({ end: Date.now() + seconds * 1000, choice });
  tickSleep();
  sleepTicker = setInterval(tickSleep, 1000);
  return true;
}

export const cancelSleep = () => setSleep('off');

// --- A-B loop --------------------------------------------------------------

export interface Loop {
  a: number | null;
  b: number | null;
  /** The track the points belong to. */
  id: string | null;
}

export const loop = writable<Loop>({ a: null, b: null, id: null });

const round = (seconds: number) => Math.round(seconds * 10) / 10;

/** "A 0:12 – B 0:40", "A 0:12", or "" when nothing is set. */
export function loopLabel(value: Loop): string {
  if (value.a === null) return '';
  return value.b === null ? `A ${time(value.a)}` : `A ${time(value.a)} – B ${time(value.b)}`;
}

/** Sets A at the current position; a B that is no longer after it is dropped. */
export async function setLoopA(position = estimate()): Promise<boolean> {
  const now = get(playerState);
  if (!now) {
    notify('Сейчас ничего не играет', 'error');
    return false;
  }
  const a = round(position);
  const previous = get(loop);
  const b = previous.id === now.id && previous.b !== null && previous.b > a ? previous.b : null;
  if (b === null && previous.b !== null) await sendLoop(0, 0);
  loop.set({ a, b, id: now.id });
  return b === null ? true : sendLoop(a, b);
}

/** Sets B at the current position; it must come after A (A is the start of the track when unset). */
export async function setLoopB(position = estimate()): Promise<boolean> {
  const now = get(playerState);
  if (!now) {
    notify('Сейчас ничего не играет', 'error');
    return false;
  }
  const previous = get(loop);
  const a = previous.id === now.id && previous.a !== null ? previous.a : 0;
  const b = round(position);
  if (b <= a) {
    notify('Конец петли должен быть позже начала', 'error');
    return false;
  }
  loop.set({ a, b, id: now.id });
  return sendLoop(a, b);
}

export async function clearLoop(): Promise<boolean> {
  const had = get(loop).b !== null;
  loop.set({ a: null, b: null, id: null });
  return had ? sendLoop(0, 0) : true;
}

async function sendLoop(from: number, to: number): Promise<boolean> {
  try {
    await call('player.loop', { from, to });
    return true;
  } catch (error) {
    report(error);
    return false;
  }
}

// --- Start -----------------------------------------------------------------

function untilLoaded(): Promise<void> {
  return new Promise((resolve) => {
    let stop: (() => void) | null = null;
    let done = false;
    stop = library.status.subscribe((value) => {
      if (value === 'loading' || done) return;
      done = true;
      resolve();
      // subscribe calls back synchronously the first time, before `stop` is set.
      queueMicrotask(() => stop?.());
    });
  });
}

let started: Promise<void> | null = null;

/** Waits for the saved settings, tells the player, and keeps the loop tied to its track. */
export function startEffects(): Promise<void> {
  if (!started) started = begin();
  return started;
}

async function begin(): Promise<void> {
  playerState.subscribe((now) => {
    const current = get(loop);
    // The points belong to one track; a new track plays whole.
    if (current.id !== null && now && now.id !== current.id) void clearLoop();
  });
  await untilLoaded();
  const saved = get(library.settings);
  const known = PRESETS.some((preset) => preset.id === saved.preset) || saved.preset === CUSTOM;
  // The library has already checked and clamped these when it read them.
  const next: Sound = {
    bands: [...saved.bands],
    preset: known ? saved.preset : CUSTOM,
    level: saved.level,
    fade: saved.fade,
    speed: saved.speed,
    keepPitch: saved.keepPitch,
  };
  sound.set(next);
  setRate(next.speed);
  speedSent();
  await Promise.all([
    call('player.effects', { bands: [...next.bands], level: next.level }).catch(report),
    call('player.fade', { seconds: next.fade }).catch(report),
    call('player.speed', { rate: next.speed, keepPitch: next.keepPitch }).catch(report),
  ]);
  // A speed set elsewhere (the desktop's media controls) shows here and is kept.
  playerSpeed.subscribe((rate) => {
    if (rate === null || Math.abs(rate - get(sound).speed) < 1e-3) return;
    setRate(change({ speed: clampSpeed(rate) }).speed);
  });
}
