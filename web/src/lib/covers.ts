// Cover pictures. The music module names a cover by an api path, which the
// bridge answers with a data: URL; those are fetched once and remembered.

import { SvelteMap } from 'svelte/reactivity';
import { call } from './bridge';

const MAX = 400;
const cache = new Map<string, Promise<string>>();

/** The address a "cover" is as it stands, "" for none, or undefined when the module must answer it. */
function direct(cover: string | undefined | null): string | undefined {
  if (!cover) return '';
  if (/^(data:|lumi:|https:)/.test(cover)) return cover;
  return cover.startsWith('/api/') ? undefined : '';
}

/** A usable image address for a track's or album's "cover", or "" when there is none. */
export function resolveCover(cover: string | undefined | null): Promise<string> {
  const now = direct(cover);
  if (now !== undefined || !cover) return Promise.resolve(now ?? '');
  const known = cache.get(cover);
  if (known) {
    // Most recently used last, so the oldest leaves first.
    cache.delete(cover);
    cache.set(cover, known);
    return known;
  }
  const pending = call<{ cover?: unknown }>('api', { path: cover })
    .then((reply) => (typeof reply?.cover === 'string' ? reply.cover : ''))
    .catch(() => {
      cache.delete(cover); // a failure may pass (module restarting); ask again next time
      return '';
    });
  cache.set(cover, pending);
  if (cache.size > MAX) {
    const oldest = cache.keys().next().value as string;
    cache.delete(oldest);
    // Not while a row is being drawn: the map is read there.
    queueMicrotask(() => shown.delete(oldest));
  }
  return pending;
}

// Covers already resolved, by their "cover" value, for long lists: a row reads
// one synchronously (and hears when it arrives) instead of running a component,
// an effect and a promise of its own.
const shown = new SvelteMap<string, string>();

/** The cover's image address when it is known by now ("" meanwhile, or when there is none). */
export function coverNow(cover: string | undefined | null): string {
  const now = direct(cover);
  if (now !== undefined || !cover) return now ?? '';
  const known = shown.get(cover);
  if (known !== undefined) return known;
  void resolveCover(cover).then((url) => {
    if (cache.has(cover)) shown.set(cover, url);
  });
  return '';
}
