import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { setTransport, type Message } from '../src/lib/bridge';
import {
  account,
  devices,
  KEYRING_RETRY_MS,
  KEYRING_WAITING,
  NEED_LOGIN,
  NEED_PASSWORD,
  NO_TOKEN,
  onSignIn,
  refresh,
  register,
  signIn,
  signOut,
  signOutDevice,
  TAKEN,
  THROTTLED,
  WRONG_PASSWORD,
} from '../src/lib/account';

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted native side; `key` is what the key store holds. */
function native(handlers: Record<string, Handler> = {}) {
  const calls: Message[] = [];
  const store = { key: '' };
  const base: Record<string, Handler> = {
    'you.authKey': (args) => `key-of-${args.login}-${String(args.password).length}`,
    'device.name': () => 'ноутбук',
    'auth.get': () => store.key !== '',
    'auth.set': (args) => {
      store.key = String(args.key);
      return null;
    },
  };
  setTransport({
    async post(message) {
      calls.push(message);
      const path = message.args.path as string | undefined;
      const handler = (path && handlers[`${message.method} ${path}`]) || handlers[message.method] || base[message.method];
      if (!handler) throw 'unknown method';
      return handler(message.args);
    },
  });
  return { calls, store };
}

afterEach(() => {
  setTransport(null);
  account.set({ status: 'unknown' });
});

describe('signIn', () => {
  it('trades the derived key for a token and stores only the token', async () => {
    const { calls, store } = native({
      'send /api/auth/login': () => ({ token: 'tok-1', user: { name: 'Иван', login: 'ivan' } }),
    });
    const profile = await signIn('  ivan ', 'секрет');
    expect(profile).toEqual({ name: 'Иван', login: 'ivan' });
    expect(store.key).toBe('tok-1');
    const login = calls.find((c) => c.args.path === '/api/auth/login')!;
    expect(JSON.parse(login.args.body as string)).toEqual({ login: 'ivan', key: 'key-of-ivan-6', device: 'ноутбук' });
    // The password goes only to the key derivation, never over the relay.
    const relayed = calls.filter((c) => c.method !== 'you.authKey').map((c) => JSON.stringify(c));
    expect(relayed.some((text) => text.includes('секрет'))).toBe(false);
    expect(get(account)).toEqual({ status: 'signed-in', profile: { name: 'Иван', login: 'ivan' } });
  });

  it.each([
    ['no login', ' ', 'x', NEED_LOGIN, {}],
    ['no password', 'ivan', '', NEED_PASSWORD, {}],
    ['no service', 'ivan', 'x', 'Нет связи с сервером', { send: () => Promise.reject('Нет связи с сервером') }],
    ['a reply without a token', 'ivan', 'x', NO_TOKEN, { send: () => ({ user: { name: 'Иван' } }) }],
    ['a rejected key', 'ivan', 'x', WRONG_PASSWORD, { send: () => Promise.reject('Сервер не принял токен') }],
    ['a service error', 'ivan', 'x', 'Сервер ответил 500', { send: () => Promise.reject('Сервер ответил 500') }],
  ])('fails with %s and stores nothing', async (_, login, password, text, handlers) => {
    const { store } = native(handlers as Record<string, Handler>);
    await expect(signIn(login, password)).rejects.toThrow(text);
    expect(store.key).toBe('');
    expect(get(account).status).toBe('unknown');
  });

  it('still signs in when the device name cannot be read', async () => {
    const { calls } = native({ 'device.name': () => Promise.reject('нет'), send: () => ({ token: 't' }) });
    expect(await signIn('ivan', 'x')).toEqual({ name: 'ivan', login: 'ivan' });
    expect(JSON.parse(calls.find((c) => c.method === 'send')!.args.body as string).device).toBe('');
  });
});

describe('refresh and signOut', () => {
  it('shows signed in even when the profile cannot be read', async () => {
    const { store } = native({ 'api /api/auth/me': () => Promise.reject('Нет связи с сервером') });
    expect(await refresh()).toEqual({ status: 'signed-out' });
    store.key = 'tok';
    expect(await refresh()).toEqual({ status: 'signed-in', profile: null, problem: 'Нет связи с сервером' });
  });

  it('waits for a locked keyring, asks again, and counts a key found then as a sign-in', async () => {
    vi.useFakeTimers();
    try {
      let locked = true;
      const { store, calls } = native({
        'auth.get': () => (locked ? Promise.reject(KEYRING_WAITING) : store.key !== ''),
        'api /api/auth/me': () => ({ user: { login: 'ivan' } }),
      });
      let signIns = 0;
      const stop = onSignIn(() => (signIns += 1));
      expect(await refresh()).toEqual({ status: 'keyring' });
      expect(get(account)).toEqual({ status: 'keyring' });
      await vi.advanceTimersByTimeAsync(KEYRING_RETRY_MS);
      expect(calls.filter((c) => c.method === 'auth.get')).toHaveLength(2);
      expect(get(account).status).toBe('keyring');
      locked = false;
      store.key = 'tok';
      await vi.advanceTimersByTimeAsync(KEYRING_RETRY_MS);
      expect(get(account)).toEqual({ status: 'signed-in', profile: { name: 'ivan', login: 'ivan' } });
      expect(signIns).toBe(1);
      // Settled: no more asking.
      await vi.advanceTimersByTimeAsync(KEYRING_RETRY_MS * 5);
      expect(calls.filter((c) => c.method === 'auth.get')).toHaveLength(3);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads the profile when the service gives it', async () => {
    const { store } = native({ 'api /api/auth/me': () => ({ user: { login: 'ivan' } }) });
    store.key = 'tok';
    expect(await refresh()).toEqual({ status: 'signed-in', profile: { name: 'ivan', login: 'ivan' } });
  });

  it('tells the service while the key is still there, and forgets the key even if that fails', async () => {
    const seen: string[] = [];
    const { store } = native({
      'send /api/auth/logout': () => {
        seen.push(store.key);
        return Promise.reject('Нет связи с сервером');
      },
    });
    store.key = 'tok';
    await signOut();
    expect(seen).toEqual(['tok']);
    expect(store.key).toBe('');
    expect(get(account)).toEqual({ status: 'signed-out' });
  });
});

describe('register, throttling and devices', () => {
  it('creates an account with the derived key and the name, and signs in with it', async () => {
    const { calls, store } = native({
      'send /api/auth/register': (args) => {
        const body = JSON.parse(String(args.body));
        return { token: 'tok-new', user: { name: body.name, login: body.login } };
      },
    });
    let pulled = 0;
    const stop = onSignIn(() => (pulled += 1));
    const profile = await register(' ivan ', 'секрет', ' Иван ');
    stop();
    expect(profile).toEqual({ name: 'Иван', login: 'ivan' });
    expect(store.key).toBe('tok-new');
    expect(pulled).toBe(1);
    const sent = calls.find((c) => c.args.path === '/api/auth/register')!;
    expect(JSON.parse(sent.args.body as string)).toEqual({ login: 'ivan', key: 'key-of-ivan-6', name: 'Иван', device: 'ноутбук' });
  });

  it.each([
    ['a taken login at sign-up', register, 'Сервер ответил 409', TAKEN],
    ['too many attempts at sign-in', signIn, 'Сервер ответил 429', THROTTLED],
    ['too many attempts at sign-up', register, 'Сервер ответил 429', THROTTLED],
    ['no service at sign-up', register, 'Нет связи с сервером', 'Нет связи с сервером'],
  ] as const)('%s', async (_name, action, relayed, shown) => {
    const { store } = native({ send: () => Promise.reject(relayed) });
    await expect(action('ivan', 'x', '')).rejects.toThrow(shown);
    expect(store.key).toBe('');
  });

  it('lists devices defensively and signs another one out', async () => {
    const { calls } = native({
      'api /api/connections': () => ({
        devices: [
          { id: '1', name: 'ноутбук', lastSeen: 100, current: true },
          { id: 2, name: 'битый' },
          { id: '3', lastSeen: 'x' },
        ],
      }),
      'send /api/connections/revoke': () => ({}),
    });
    expect(await devices()).toEqual([
      { id: '1', name: 'ноутбук', lastSeen: 100, current: true },
      { id: '3', name: '', lastSeen: 0, current: false },
    ]);
    await signOutDevice('3');
    const sent = calls.find((c) => c.args.path === '/api/connections/revoke')!;
    expect(JSON.parse(sent.args.body as string)).toEqual({ id: '3' });
  });
});
