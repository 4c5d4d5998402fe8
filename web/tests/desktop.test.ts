import { afterEach, describe, expect, it } from 'vitest';
import { COMMAND, loadShortcut, readShortcut, registerShortcut } from '../src/lib/desktop';
import { scripted, type Scripted } from './scripted';

let host: Scripted | null = null;
afterEach(() => {
  host?.uninstall();
  host = null;
});

const unbound = { keys: null, grabbed: false, canRegister: true, command: COMMAND, tray: false };

describe('the global shortcut and the tray', () => {
  it.each([
    ['a grabbed key', { keys: 'Ctrl+Alt+S', grabbed: true, canRegister: false, command: COMMAND, tray: true }],
    ['a system shortcut', { keys: 'Super+R', grabbed: false, canRegister: false, command: COMMAND, tray: true }],
    ['nothing bound, no tray', unbound],
  ])('reads %s as it is', (_, reply) => {
    expect(readShortcut(reply)).toEqual(reply);
  });

  it.each([
    ['null', null],
    ['an array', [1]],
    ['wrong types', { keys: 5, grabbed: 'yes', canRegister: 1, command: '', tray: 'true' }],
    ['an empty key text', { keys: '' }],
  ])('reads %s as nothing bound and no tray', (_, reply) => {
    expect(readShortcut(reply)).toEqual({ ...unbound, canRegister: false });
  });

  it('loads the state, or nothing when the player cannot tell', async () => {
    host = scripted({ 'desktop.shortcut': unbound });
    expect(await loadShortcut()).toEqual(unbound);
    host.answer('desktop.shortcut', new Error('unknown method'));
    expect(await loadShortcut()).toBeNull();
  });

  it('registers and returns the new state, or rejects with the text to show', async () => {
    host = scripted({ 'desktop.registerShortcut': { ...unbound, keys: 'Ctrl+Alt+S', canRegister: false } });
    expect((await registerShortcut()).keys).toBe('Ctrl+Alt+S');
    host.answer('desktop.registerShortcut', { error: 'В этой системе нельзя добавить сочетание клавиш' });
    await expect(registerShortcut()).rejects.toThrow('В этой системе нельзя добавить сочетание клавиш');
  });
});
