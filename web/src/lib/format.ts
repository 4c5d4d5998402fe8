// Small text helpers shared by the screens.

/** 215.5 → "3:35"; an hour or more → "1:02:03". */
export function time(seconds: number | undefined | null): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** A track's length, or "—" when it is not known (a file whose length cannot be read says 0). */
export function length(seconds: number | undefined | null): string {
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? time(seconds) : '—';
}

/** Russian plural: plural(5, ['трек', 'трека', 'треков']) → "треков". */
export function plural(n: number, forms: [string, string, string]): string {
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return forms[0];
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return forms[1];
  return forms[2];
}

/** "5 треков": the number with its word in the right form. */
export const count = (n: number, forms: [string, string, string]) => `${n} ${plural(n, forms)}`;

export const tracksLabel = (n: number) => count(n, ['трек', 'трека', 'треков']);

/** A past-tense verb agreeing with a count: 1 трек был, 2 трека были, 21 трек был. */
export function wasWere(n: number): string {
  return n % 10 === 1 && n % 100 !== 11 ? 'был' : 'были';
}

/** "(1 трек уже был там)", "(5 треков уже были там)". */
export const alreadyThere = (n: number) => `${tracksLabel(n)} уже ${wasWere(n)} там`;
