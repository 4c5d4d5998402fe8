// The page's only way to the native side: calls by method name through the
// "lumi" message handler, and events through window.__lumi.

export type Args = Record<string, unknown>;

export interface Message {
  method: string;
  args: Args;
}

/** Carries one message and settles with the reply value or the error text. */
export interface Transport {
  post(message: Message): Promise<unknown>;
}

export type Listener = (payload: any) => void;

/** A failed call; `message` is the native side's text, shown to the user as it is. */
export class BridgeError extends Error {
  constructor(message: string, readonly method: string) {
    super(message);
    this.name = 'BridgeError';
  }
}

/** Shown when the page runs outside the player (no message handler). */
export const NO_HOST = 'Нет связи с приложением';

declare global {
  interface Window {
    __lumi?: (name: string, payload: unknown) => void;
    __haptic?: () => void;
    webkit?: { messageHandlers?: Record<string, { postMessage(body: unknown): Promise<unknown> }> };
  }
}

function nativeTransport(): Transport | null {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.lumi : undefined;
  return handler ? { post: (message) => handler.postMessage(message) } : null;
}

let transport: Transport | null = nativeTransport();
const listeners = new Map<string, Set<Listener>>();

/** Replaces the transport (tests use a scripted one). */
export function setTransport(next: Transport | null): void {
  transport = next;
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export async function call<T = unknown>(method: string, args: Args = {}): Promise<T> {
  if (!transport) throw new BridgeError(NO_HOST, method);
  try {
    // Plain data only: WebKit never settles a postMessage whose body holds a Proxy
    // (Svelte $state objects are proxies), so the call would hang silently.
    return (await transport.post({ method, args: JSON.parse(JSON.stringify(args)) as Args })) as T;
  } catch (reason) {
    throw new BridgeError(errorText(reason), method);
  }
}

/** Subscribes to one native event; returns the unsubscribe function. */
export function on(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => set!.delete(listener);
}

/** Hands one event to its listeners; a failing listener does not stop the others. */
export function dispatch(name: string, payload: unknown): void {
  for (const listener of [...(listeners.get(name) ?? [])]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(`"${name}" listener failed`, error);
    }
  }
}

/** Defines window.__lumi; must run before anything expects events (also after a reload). */
export function install(): void {
  if (typeof window !== 'undefined') window.__lumi = dispatch;
}

/** One light pulse where a control snaps into place. */
export function haptic(): void {
  try {
    window.__haptic?.();
  } catch {
    // A pulse is decoration; never let it break the control.
  }
}
