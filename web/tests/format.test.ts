import { describe, expect, it } from 'vitest';
import { alreadyThere, length, plural, time, tracksLabel } from '../src/lib/format';

describe('time', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [59.99, '0:59'],
    [60, '1:00'],
    [215.5, '3:35'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [36000, '10:00:00'],
    [-1, '0:00'],
    [NaN, '0:00'],
    [Infinity, '0:00'],
    [undefined, '0:00'],
    [null, '0:00'],
  ])('time(%s) is %s', (seconds, text) => {
    expect(time(seconds as number)).toBe(text);
  });
});

describe('Russian plurals', () => {
  it.each([
    [0, '0 треков'],
    [1, '1 трек'],
    [2, '2 трека'],
    [4, '4 трека'],
    [5, '5 треков'],
    [11, '11 треков'],
    [12, '12 треков'],
    [14, '14 треков'],
    [21, '21 трек'],
    [22, '22 трека'],
    [101, '101 трек'],
    [111, '111 треков'],
    [112, '112 треков'],
    [1004, '1004 трека'],
  ])('%i → %s', (n, text) => {
    expect(tracksLabel(n)).toBe(text);
  });

  it('picks among any three forms', () => {
    expect([1, 3, 7].map((n) => plural(n, ['альбом', 'альбома', 'альбомов']))).toEqual(['альбом', 'альбома', 'альбомов']);
  });
});

describe('a count with a verb agrees with it', () => {
  it.each([
    [1, '1 трек уже был там'],
    [2, '2 трека уже были там'],
    [4, '4 трека уже были там'],
    [5, '5 треков уже были там'],
    [11, '11 треков уже были там'],
    [21, '21 трек уже был там'],
    [22, '22 трека уже были там'],
    [111, '111 треков уже были там'],
  ])('%i → %s', (n, text) => {
    expect(alreadyThere(n)).toBe(text);
  });
});

describe('a track length', () => {
  it.each([
    [215.5, '3:35'],
    [1, '0:01'],
    // A file whose length could not be read says 0: no invented "0:00".
    [0, '—'],
    [-3, '—'],
    [NaN, '—'],
    [undefined, '—'],
    [null, '—'],
  ])('length(%s) is %s', (seconds, text) => {
    expect(length(seconds as number)).toBe(text);
  });
});
