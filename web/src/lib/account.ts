// The account on the maker's service. The password never leaves this module:
// it only turns into the key ("you.authKey"), the key is traded for an access
// token, and the token goes straight to the native key store ("auth.set").
// Neither is kept in a store or written to the console.

import { get, writable } from 'svelte/store';
import { call } from './bridge';

export interface Profile {
  name: string;
  login: string;
}

export type AccountState =
  | { status: 'unknown' }
  | { status: 'signed-out' }
  /** The desktop's keyring has not been read yet (locked, waiting for its password); asked again shortly. */
  | { status: 'keyring' }
  /** `problem`: why the profile could not be read (the service's text), when it could not. */
  | { status: 'signed-in'; profile: Profile | null; problem?: string };

export const account = writable<AccountState>({ status: 'unknown' });

export const NEED_LOGIN = 'Введите логин или e-mail';
export const NEED_PASSWORD = 'Введите пароль';
export const NO_TOKEN = 'Сервер не выдал ключ входа';
export const WRONG_PASSWORD = 'Неверный логин или пароль';
export const THROTTLED = 'Слишком много попыток входа. Попробуйте через несколько минут';
export const TAKEN = 'Этот логин уже занят';
/** The native side's answer while the keyring is not read yet (see `KEYRING_RETRY_MS`). */
export const KEYRING_WAITING = 'Вход ждёт разблокировки связки ключей';
/** How soon the page asks again while the keyring waits. */
export const KEYRING_RETRY_MS = 2000;
/** The relay's text for a 401; at sign-in it means the key (so the password) was wrong. */
const REJECTED = 'Сервер не принял токен';

/** The relay's texts that mean something else at sign-in and sign-up. */
function explainAuth(message: string): string {
  if (message === REJECTED) return WRONG_PASSWORD;
  if (message === 'Сервер ответил 429') return THROTTLED;
  if (message === 'Сервер ответил 409') return TAKEN;
  return message;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** {name, login} from a reply's "user" (or the reply itself); null when there is none. */
export function readProfile(value: unknown): Profile | null {
  const user = isObject(value) && isObject(value.user) ? value.user : value;
  if (!isObject(user)) return null;
  const login = typeof user.login === 'string' ? user.login : '';
  const name = typeof user.name === 'string' && user.name.trim() ? user.name : login;
  return name || login ? { name, login } : null;
}

async function deviceName(): Promise<string> {
  try {
    const name = await call<string>('device.name');
    return typeof name === 'string' ? name : '';
  } catch {
    return '';
  }
}

let retry: ReturnType<typeof setTimeout> | null = null;

/**
 * Reads whether a key is stored and, if so, who it belongs to. While the keyring
 * is locked the state is "keyring" and the read is tried again until it answers;
 * a key that turns up then counts as a sign-in (the library sync starts).
 */
export async function refresh(): Promise<AccountState> {
  if (retry) clearTimeout(retry);
  retry = null;
  const waited = get(account).status === 'keyring';
  let signedIn = false;
  try {
    signedIn = (await call<boolean>('auth.get')) === true;
  } catch (error) {
    if (text(error) === KEYRING_WAITING) {
      const state: AccountState = { status: 'keyring' };
      account.set(state);
      retry = setTimeout(() => void refresh(), KEYRING_RETRY_MS);
      return state;
    }
    signedIn = false;
  }
  if (waited && signedIn) signedInListeners.forEach((listener) => listener());
  if (!signedIn) {
    const state: AccountState = { status: 'signed-out' };
    account.set(state);
    return state;
  }
  let profile: Profile | null = null;
  let problem: string | undefined;
  try {
    profile = readProfile(await call('api', { path: '/api/auth/me' }));
  } catch (error) {
    // Signed in all the same: the key is stored; the name is a nicety.
    problem = text(error);
  }
  const state: AccountState = problem ? { status: 'signed-in', profile, problem } : { status: 'signed-in', profile };
  account.set(state);
  return state;
}

/**
 * Signs in. Resolves with the profile; rejects with an Error whose message is
 * the text to show in the form. Nothing is stored unless the service replied
 * with a token.
 */
export async function signIn(login: string, password: string): Promise<Profile | null> {
  return enter('/api/auth/login', login, password, null);
}

/**
 * Creates an account and signs in with it in one step; the same rules as
 * signIn. `name` is shown instead of the login when given.
 */
export async function register(login: string, password: string, name: string): Promise<Profile | null> {
  return enter('/api/auth/register', login, password, name.trim());
}

async function enter(path: string, login: string, password: string, name: string | null): Promise<Profile | null> {
  const who = login.trim();
  if (!who) throw new Error(NEED_LOGIN);
  if (!password) throw new Error(NEED_PASSWORD);
  let reply: unknown;
  try {
    const key = await call<string>('you.authKey', { login: who, password });
    const device = await deviceName();
    const body = name === null ? { login: who, key, device } : { login: who, key, name, device };
    reply = await call('send', { path, body: JSON.stringify(body) });
  } catch (error) {
    throw new Error(explainAuth(text(error)));
  }
  const token = isObject(reply) && typeof reply.token === 'string' ? reply.token : '';
  if (!token) throw new Error(NO_TOKEN);
  try {
    await call('auth.set', { key: token });
  } catch (error) {
    throw new Error(text(error));
  }
  const profile = readProfile(reply) ?? { name: name || who, login: who };
  account.set({ status: 'signed-in', profile });
  signedInListeners.forEach((listener) => listener());
  return profile;
}

const signedInListeners = new Set<() => void>();

/** Calls `listener` after every sign-in or sign-up on this computer (library sync pulls then). */
export function onSignIn(listener: () => void): () => void {
  signedInListeners.add(listener);
  return () => signedInListeners.delete(listener);
}

export interface DeviceEntry {
  id: string;
  name: string;
  lastSeen: number;
  current: boolean;
}

/** The account's signed-in computers; rejects with the relay's text. */
export async function devices(): Promise<DeviceEntry[]> {
  const reply = await call('api', { path: '/api/connections' });
  const list = isObject(reply) && Array.isArray(reply.devices) ? reply.devices : [];
  return list.filter(isObject).flatMap((entry) =>
    typeof entry.id === 'string'
      ? [
          {
            id: entry.id,
            name: typeof entry.name === 'string' ? entry.name : '',
            lastSeen: typeof entry.lastSeen === 'number' ? entry.lastSeen : 0,
            current: entry.current === true,
          },
        ]
      : [],
  );
}

/** Signs another computer out of the account. */
export async function signOutDevice(id: string): Promise<void> {
  await call('send', { path: '/api/connections/revoke', body: JSON.stringify({ id }) });
}

/** Forgets the stored key; telling the service is a courtesy whose failure does not matter. */
export async function signOut(): Promise<void> {
  try {
    await call('send', { path: '/api/auth/logout', body: '{}' });
  } catch {
    // The key is dropped locally below either way.
  }
  await call('auth.set', { key: '' });
  account.set({ status: 'signed-out' });
}
