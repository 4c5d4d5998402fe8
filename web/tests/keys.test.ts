import { describe, expect, it } from 'vitest';
import { action, focusOf, type Focus, type Key } from '../src/lib/keys';

const k = (key: string, mods: Partial<Key> = {}): Key => ({ key, ...mods });
const ctrl = (key: string, code?: string): Key => ({ key, code, ctrl: true });

describe('which key, with focus where, does what', () => {
  // [key, focus, overlay open, action]
  const table: [string, Key, Focus, boolean, string | null][] = [
    // Space plays and pauses from anywhere but a text field: after a click on a
    // button (which keeps the focus) it must not press that button again.
    ['space on the page', k(' '), 'page', false, 'toggle'],
    ['space on a focused button', k(' '), 'control', false, 'toggle'],
    ['space on the seek bar', k(' '), 'slider', false, 'toggle'],
    ['space in a text field', k(' '), 'text', false, null],
    ['space in a dialog', k(' '), 'modal', false, null],
    ['space with an overlay open', k(' '), 'page', true, null],
    ['ctrl+space', k(' ', { ctrl: true }), 'page', false, null],
    // Ctrl+arrows: tracks and volume, but words in a text field.
    ['ctrl+right', ctrl('ArrowRight'), 'control', false, 'next'],
    ['ctrl+left', ctrl('ArrowLeft'), 'page', false, 'previous'],
    ['ctrl+up', ctrl('ArrowUp'), 'slider', false, 'volume-up'],
    ['ctrl+down', ctrl('ArrowDown'), 'page', false, 'volume-down'],
    ['ctrl+right in a text field', ctrl('ArrowRight'), 'text', false, null],
    ['ctrl+alt+right', k('ArrowRight', { ctrl: true, alt: true }), 'page', false, null],
    // Ctrl+F from anywhere, also from a text field; on any keyboard layout.
    ['ctrl+f', ctrl('f', 'KeyF'), 'page', false, 'search'],
    ['ctrl+f in a text field', ctrl('f', 'KeyF'), 'text', false, 'search'],
    ['ctrl+f on a Russian layout', ctrl('а', 'KeyF'), 'control', false, 'search'],
    ['ctrl+F with caps lock', ctrl('F'), 'page', false, 'search'],
    ['ctrl+l', ctrl('l', 'KeyL'), 'page', false, 'like'],
    ['ctrl+l on a Russian layout', ctrl('д', 'KeyL'), 'page', false, 'like'],
    ['ctrl+l in a text field', ctrl('l', 'KeyL'), 'text', false, null],
    ['ctrl+c stays the page\'s', ctrl('c', 'KeyC'), 'page', false, null],
    // Plain arrows seek, except on a slider (it moves) or in a field.
    ['left on the page', k('ArrowLeft'), 'page', false, 'seek-back'],
    ['right on a button', k('ArrowRight'), 'control', false, 'seek-forward'],
    ['right on a slider', k('ArrowRight'), 'slider', false, null],
    ['right in a text field', k('ArrowRight'), 'text', false, null],
    ['shift+right', k('ArrowRight', { shift: true }), 'page', false, null],
    ['slash', k('/'), 'page', false, 'search'],
    ['slash in a text field', k('/'), 'text', false, null],
    ['escape with an overlay', k('Escape'), 'page', true, 'close'],
    ['escape without one', k('Escape'), 'page', false, null],
    ['ctrl+right with an overlay', ctrl('ArrowRight'), 'page', true, null],
    ['meta+space', k(' ', { meta: true }), 'page', false, null],
  ];
  it.each(table)('%s', (_name, key, focus, overlay, expected) => {
    expect(action(key, focus, overlay)).toBe(expected);
  });
});

describe('where the focus is', () => {
  /** Just enough of an element for focusOf. */
  function el(tag: string, attrs: Record<string, string> = {}, extra: Record<string, unknown> = {}) {
    return {
      tagName: tag,
      isContentEditable: false,
      type: attrs.type ?? '',
      getAttribute: (name: string) => attrs[name] ?? null,
      closest: () => null,
      ...extra,
    } as unknown as EventTarget;
  }
  it.each([
    ['a text input', el('INPUT', { type: 'text' }), 'text'],
    ['a search input', el('INPUT', { type: 'search' }), 'text'],
    ['an input without a type', el('INPUT'), 'text'],
    ['a range input', el('INPUT', { type: 'range' }), 'slider'],
    ['a checkbox', el('INPUT', { type: 'checkbox' }), 'control'],
    ['a radio', el('INPUT', { type: 'radio' }), 'control'],
    ['a textarea', el('TEXTAREA'), 'text'],
    ['a select', el('SELECT'), 'text'],
    ['contenteditable', el('DIV', {}, { isContentEditable: true }), 'text'],
    ['a button', el('BUTTON'), 'control'],
    ['a link', el('A'), 'control'],
    ['a role=button', el('SPAN', { role: 'button' }), 'control'],
    ['a role=slider', el('DIV', { role: 'slider' }), 'slider'],
    ['a track row', el('DIV', { role: 'listitem' }), 'page'],
    ['a button in a menu', el('BUTTON', {}, { closest: () => ({}) }), 'modal'],
    ['nothing', null, 'page'],
  ])('%s', (_name, target, expected) => {
    expect(focusOf(target as EventTarget | null)).toBe(expected);
  });
});
