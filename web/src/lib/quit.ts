// Nothing the listener just did is lost at quit: the library's debounced save is
// written when the page goes away, and when the native side announces a quit
// ("quit" event) it waits for the page's "app.quitReady".

import { call, on } from './bridge';
import { flush } from './library';

let watching = false;

export function watchQuit(): void {
  if (watching) return;
  watching = true;
  globalThis.addEventListener?.('pagehide', () => void flush());
  on('quit', async () => {
    try {
      await flush();
    } finally {
      await call('app.quitReady').catch(() => {});
    }
  });
}
