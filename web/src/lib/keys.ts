// The window's keys: which key, with focus where, does what. Decided in one
// table so the rules can be read (and tested) apart from the page.
//
// Space plays and pauses wherever the focus is, except where it types: a button
// that was just clicked keeps the focus, and Space must not press it again (skip
// another track, take a like back). Text fields keep their keys; a dialog or an
// open menu keeps its own.

export type Focus =
  /** Typing goes there: text inputs, textarea, select, contenteditable. */
  | 'text'
  /** A button, link, checkbox or other control that Space would press. */
  | 'control'
  /** A range input (the seek bar, the volume). */
  | 'slider'
  /** Inside a dialog or a popup menu, whose keys stay its own. */
  | 'modal'
  /** Anything else: the page, a heading, a track row. */
  | 'page';

export type Action =
  | 'toggle'
  | 'next'
  | 'previous'
  | 'volume-up'
  | 'volume-down'
  | 'search'
  | 'like'
  | 'seek-back'
  | 'seek-forward'
  | 'close';

export interface Key {
  key: string;
  /** The physical key ("KeyF"), so Ctrl+F works on any keyboard layout. */
  code?: string;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
  meta?: boolean;
}

const TEXT_INPUTS = new Set(['text', 'search', 'password', 'email', 'number', 'url', 'tel', 'date', 'time', '']);

/** Where the focus is, from the event's target. */
export function focusOf(target: EventTarget | null): Focus {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return 'page';
  if (el.closest?.('[role="dialog"], [role="menu"], [aria-modal="true"]')) return 'modal';
  if (el.isContentEditable) return 'text';
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return 'text';
  if (tag === 'INPUT') {
    const type = ((el as HTMLInputElement).type || '').toLowerCase();
    if (type === 'range') return 'slider';
    return TEXT_INPUTS.has(type) ? 'text' : 'control';
  }
  if (el.getAttribute('role') === 'slider') return 'slider';
  if (tag === 'BUTTON' || tag === 'A' || tag === 'SUMMARY' || ['button', 'checkbox', 'radio', 'switch', 'tab', 'link', 'menuitem'].includes(el.getAttribute('role') ?? ''))
    return 'control';
  return 'page';
}

/**
 * What a key does with the focus there and an overlay open or not; null leaves
 * the key to whatever has the focus.
 */
export function action(key: Key, focus: Focus, overlay = false): Action | null {
  if (key.key === 'Escape') return overlay ? 'close' : null;
  if (overlay || focus === 'modal' || key.meta) return null;
  if (key.ctrl && !key.alt) {
    const letter = key.code?.startsWith('Key') ? key.code.slice(3).toLowerCase() : key.key.toLowerCase();
    if (letter === 'f') return 'search';
    if (focus === 'text') return null; // word-wise moves and the field's own shortcuts
    switch (key.key) {
      case 'ArrowRight':
        return 'next';
      case 'ArrowLeft':
        return 'previous';
      case 'ArrowUp':
        return 'volume-up';
      case 'ArrowDown':
        return 'volume-down';
    }
    return letter === 'l' ? 'like' : null;
  }
  if (key.ctrl || key.alt || focus === 'text') return null;
  if (key.key === ' ' || key.key === 'Spacebar') return 'toggle';
  if (focus === 'slider') return null; // arrows move the slider
  if (key.key === 'ArrowLeft' && !key.shift) return 'seek-back';
  if (key.key === 'ArrowRight' && !key.shift) return 'seek-forward';
  if (key.key === '/') return 'search';
  return null;
}

/** The keys as the settings screen lists them. */
export const KEY_LIST: [string, string][] = [
  ['Пробел', 'играть / пауза'],
  ['Ctrl+→  Ctrl+←', 'следующий / предыдущий трек'],
  ['Ctrl+↑  Ctrl+↓', 'громче / тише'],
  ['← →', 'перемотка на 5 секунд'],
  ['Ctrl+F  /', 'поиск'],
  ['Ctrl+L', 'нравится / не нравится'],
  ['Esc', 'закрыть окно'],
  ['Ctrl+Alt+S', 'узнать песню (глобально)'],
];
