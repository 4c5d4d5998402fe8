// Deep links: the pending one handed over at start, later ones as "link" events.

import { on } from './bridge';
import { overlay } from './ui';

export const LISTEN = 'lumitone://listen';

export function handleLink(url: string): void {
  if (url === LISTEN) overlay.set({ kind: 'listen' });
}

on('link', (payload: { url?: unknown }) => {
  if (payload && typeof payload.url === 'string') handleLink(payload.url);
});
