// Short notices at the bottom of the window; errors stay a little longer.

import { writable } from 'svelte/store';

export type ToastKind = 'info' | 'error';

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const toasts = writable<Toast[]>([]);

let nextId = 1;
const MAX = 4;

export function notify(text: string, kind: ToastKind = 'info', ms = kind === 'error' ? 6000 : 3000): number {
  const id = nextId++;
  toasts.update((list) => {
    // The same text twice in a row (a burst of failures) shows once.
    if (list.some((toast) => toast.text === text && toast.kind === kind)) return list;
    return [...list, { id, text, kind }].slice(-MAX);
  });
  if (ms > 0) setTimeout(() => dismiss(id), ms);
  return id;
}

export function dismiss(id: number): void {
  toasts.update((list) => list.filter((toast) => toast.id !== id));
}
