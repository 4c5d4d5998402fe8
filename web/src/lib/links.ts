// Deep links: the pending one handed over at start, later ones as "link" events.

import { on } from './bridge';
import { overlay } from './ui';
import { go } from './router';
import { shareId } from './share';

export const LISTEN = 'lumitone://listen';

export function handleLink(url: string): void {
  if (url === LISTEN) overlay.set({ kind: 'listen' });
  const shared = shareId(url);
  if (shared) go('shared', shared);
}

on('link', (payload: { url?: unknown }) => {
  if (payload && typeof payload.url === 'string') handleLink(payload.url);
});
