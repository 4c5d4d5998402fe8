// Which screen is shown. Kept in the address's fragment so a reload of the page
// (after its web process ended) comes back to the same screen.

import { writable } from 'svelte/store';

export type RouteName =
  | 'home'
  | 'search'
  | 'album'
  | 'artist'
  | 'related'
  | 'library'
  | 'playlist'
  | 'liked'
  | 'offline'
  | 'import'
  | 'account'
  | 'settings'
  | 'queue'
  | 'lyrics'
  | 'effects'
  | 'genre'
  | 'folder'
  | 'shared';

export interface Route {
  name: RouteName;
  /** The id of an album, artist, playlist or track, where the screen needs one. */
  id?: string;
}

const NAMES = new Set<RouteName>([
  'home', 'search', 'album', 'artist', 'related', 'library', 'playlist', 'liked',
  'offline', 'import', 'account', 'settings', 'queue', 'lyrics', 'effects', 'genre', 'folder',
  'shared',
]);

export function parse(hash: string): Route {
  const [name, ...rest] = hash.replace(/^#\/?/, '').split('/');
  if (!NAMES.has(name as RouteName)) return { name: 'home' };
  const id = rest.length ? decodeURIComponent(rest.join('/')) : undefined;
  return id ? { name: name as RouteName, id } : { name: name as RouteName };
}

export function format(route: Route): string {
  return '#/' + route.name + (route.id ? '/' + encodeURIComponent(route.id) : '');
}

export const route = writable<Route>(typeof location !== 'undefined' ? parse(location.hash) : { name: 'home' });

export function go(name: RouteName, id?: string): void {
  const next = format(id ? { name, id } : { name });
  if (typeof location !== 'undefined' && location.hash !== next) location.hash = next;
  route.set(parse(next));
}

export function back(): void {
  if (typeof history !== 'undefined' && history.length > 1) history.back();
  else go('home');
}

if (typeof window !== 'undefined') {
  window.addEventListener('hashchange', () => route.set(parse(location.hash)));
}
