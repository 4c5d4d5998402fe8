// What the native side found damaged at start and recovered ("app.notices"): shown
// once each, and kept on screen until the listener closes them.

import { call } from './bridge';
import { notify } from './toasts';

export async function showNotices(): Promise<void> {
  let texts: unknown;
  try {
    texts = await call<string[]>('app.notices');
  } catch {
    return;
  }
  if (!Array.isArray(texts)) return;
  for (const text of texts) if (typeof text === 'string' && text) notify(text, 'error', 0);
}
