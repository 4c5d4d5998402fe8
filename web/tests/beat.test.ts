import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BEAT_MS, BEATS, beat, beating } from '../src/lib/beat';

// A node stand-in that keeps its attributes; the page's visibility is a fake document.
function mark() {
  const attributes: Record<string, string> = {};
  return { attributes, setAttribute: (name: string, value: string) => void (attributes[name] = value) };
}

let visibility: 'visible' | 'hidden' = 'visible';
const listeners = new Set<() => void>();

beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  vi.stubGlobal('document', {
    get visibilityState() {
      return visibility;
    },
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  listeners.clear();
});

function setVisibility(next: 'visible' | 'hidden') {
  visibility = next;
  listeners.forEach((f) => f());
}

describe('the playing mark beat', () => {
  it('moves every mark together, and only while one is on the page', () => {
    expect(beating()).toBe(false);
    const a = mark();
    const b = mark();
    const first = beat(a);
    const second = beat(b);
    expect(beating()).toBe(true);
    const seen: string[] = [];
    for (let n = 0; n < BEATS + 1; n++) {
      vi.advanceTimersByTime(BEAT_MS);
      expect(a.attributes['data-beat']).toBe(b.attributes['data-beat']);
      seen.push(a.attributes['data-beat']);
    }
    expect(new Set(seen).size).toBe(BEATS);
    first.destroy();
    expect(beating()).toBe(true);
    second.destroy();
    expect(beating()).toBe(false);
    expect(listeners.size).toBe(0);
  });

  it('stands still while the page is hidden and goes on when it is shown', () => {
    const a = mark();
    const handle = beat(a);
    setVisibility('hidden');
    expect(beating()).toBe(false);
    const held = a.attributes['data-beat'];
    vi.advanceTimersByTime(BEAT_MS * 5);
    expect(a.attributes['data-beat']).toBe(held);
    setVisibility('visible');
    expect(beating()).toBe(true);
    vi.advanceTimersByTime(BEAT_MS);
    expect(a.attributes['data-beat']).not.toBe(held);
    handle.destroy();
  });

  it('does not move when the listener asks for less motion', () => {
    vi.stubGlobal('matchMedia', () => ({ matches: true }));
    const handle = beat(mark());
    expect(beating()).toBe(false);
    handle.destroy();
  });
});
