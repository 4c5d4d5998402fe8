import { describe, expect, it } from 'vitest';
import { changes, nextRedraw, pixelOf } from '../src/lib/redraw';

describe('nextRedraw', () => {
  // position, duration, width (px), rate -> ms until the next pixel or second (+4 ms margin)
  const cases: [string, number, number, number, number, number | null][] = [
    ['a long track on a narrow bar: the second comes first', 10.2, 3600, 500, 1, 804],
    ['a short track on a wide bar: the pixel comes first', 10.0, 30, 600, 1, 54],
    ['halfway into a pixel', 10.025, 30, 600, 1, 29],
    ['twice the speed halves the wait', 10.2, 3600, 500, 2, 404],
    ['a bad rate counts as normal speed', 10.2, 3600, 500, 0, 804],
    ['width not known yet: seconds only', 10.5, 30, 0, 1, 504],
    ['duration not known: seconds only', 3.75, 0, 500, 1, 254],
    ['never past the end', 29.9, 30, 0, 1, 104],
    ['never sooner than a frame', 0, 1, 2000, 1, 16],
    ['at the end: nothing more', 30, 30, 500, 1, null],
  ];
  it.each(cases)('%s', (_name, position, duration, width, rate, wanted) => {
    expect(nextRedraw(position, duration, width, rate)).toBe(wanted);
  });

  it('lands past the boundary it waits for, so the redraw then changes something', () => {
    for (const [position, duration, width] of [[10.2, 3600, 500], [10, 30, 600], [7.9, 200, 400], [0.3, 30, 1]]) {
      const wait = nextRedraw(position, duration, width)!;
      expect(changes(position, position + wait / 1000, duration, width)).toBe(true);
      // One ms short of the margin it would still be the same picture.
      expect(changes(position, position + (wait - 5) / 1000, duration, width)).toBe(false);
    }
  });
});

describe('changes', () => {
  const cases: [string, number, number, number, number, boolean][] = [
    ['same pixel and second', 10.1, 10.3, 3600, 500, false],
    ['another second', 10.9, 11.0, 3600, 500, true],
    ['another pixel', 10.0, 10.06, 30, 500, true],
    ['a seek back', 100, 3, 3600, 500, true],
    ['width unknown: seconds only', 10.1, 10.9, 30, 0, false],
  ];
  it.each(cases)('%s', (_name, shown, next, duration, width, wanted) => {
    expect(changes(shown, next, duration, width)).toBe(wanted);
  });

  it('puts the end of the track on the last pixel, never past it', () => {
    expect(pixelOf(30, 30, 500)).toBe(500);
    expect(pixelOf(45, 30, 500)).toBe(500);
    expect(pixelOf(-1, 30, 500)).toBe(0);
  });
});
