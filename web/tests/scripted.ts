// A scripted stand-in for the native side, shared by the web tests.
//
//   const host = scripted({
//     'player.state': null,                         // a value: the reply
//     'api': (args) => ({ path: args.path }),       // a function of the call's args (may be async)
//     'store.save': new Error('Диск полон'),        // an Error or {error: 'text'}: the call is rejected
//   });
//   await call('api', { path: '/x' });
//   host.of('api')        // → [{ path: '/x' }]  (args of every 'api' call, in order)
//   host.emit('state', {...})   // fires an event through bridge.dispatch
//
// Every call is recorded (method + args) before it is answered. A method missing from the table
// is rejected with "unknown method", as the player does. `hold(method)` makes the next calls of
// that method wait until released, to stage slow replies.

import { vi } from 'vitest';
import { dispatch, setTransport, type Args, type Message } from '../src/lib/bridge';

export type Reply = unknown;
/** A reply value, an Error or {error: 'text'} (a rejection), or a function of the call's args giving either. */
export type Answer = ((args: Args, message: Message) => Reply | Promise<Reply>) | string | number | boolean | null | object;

export interface Held {
  method: string;
  args: Args;
  /** Answers the held call by the table (or with `value` when given). */
  release(value?: Reply): void;
  /** Rejects the held call with this text. */
  fail(text: string): void;
}

export interface Scripted {
  /** Every call so far, in order. */
  readonly calls: Message[];
  /** The args of every call of one method, in order. */
  of(method: string): Args[];
  /** How many times a method was called. */
  count(method: string): number;
  /** The args of the latest call of a method. */
  last(method: string): Args | undefined;
  /** Sets or replaces the answer for a method. */
  answer(method: string, answer: Answer): void;
  /** Holds further calls of a method until released (see `held`); `hold(method, false)` stops holding. */
  hold(method: string, on?: boolean): void;
  /** Calls waiting to be answered, oldest first. */
  readonly held: Held[];
  /** Fires a native event. */
  emit(name: string, payload: unknown): void;
  /** Forgets the recorded calls (the table stays). */
  clear(): void;
  /** Lets pending replies and the work they start run (microtasks, and a few macrotask turns unless timers are faked). */
  settle(): Promise<void>;
  /** Removes this transport from the bridge. */
  uninstall(): void;
}

function isErrorReply(value: unknown): value is { error: string } {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const keys = Object.keys(value);
  return keys.length === 1 && keys[0] === 'error' && typeof (value as { error: unknown }).error === 'string';
}

// Settles like the native handler: a value resolves, an Error or {error} rejects with its text.
async function resolveAnswer(answer: Answer, message: Message): Promise<unknown> {
  const value = typeof answer === 'function' ? await answer(message.args, message) : answer;
  if (value instanceof Error) throw value;
  if (isErrorReply(value)) throw value.error;
  return structuredClone(value);
}

export function scripted(table: Record<string, Answer> = {}): Scripted {
  const answers = new Map<string, Answer>(Object.entries(table));
  const holding = new Set<string>();
  const calls: Message[] = [];
  const held: Held[] = [];

  function reply(message: Message): Promise<unknown> {
    if (!answers.has(message.method)) return Promise.reject(new Error('unknown method'));
    return resolveAnswer(answers.get(message.method) ?? null, message);
  }

  const transport = {
    post(message: Message): Promise<unknown> {
      // Copy the args so later changes by the caller do not rewrite history.
      const recorded: Message = { method: message.method, args: structuredClone(message.args ?? {}) };
      calls.push(recorded);
      if (!holding.has(message.method)) return reply(recorded);
      return new Promise((resolve, reject) => {
        const entry: Held = {
          method: recorded.method,
          args: recorded.args,
          release(value?: Reply) {
            held.splice(held.indexOf(entry), 1);
            if (arguments.length > 0) resolveAnswer(value as Answer, recorded).then(resolve, reject);
            else reply(recorded).then(resolve, reject);
          },
          fail(text: string) {
            held.splice(held.indexOf(entry), 1);
            reject(new Error(text));
          },
        };
        held.push(entry);
      });
    },
  };
  setTransport(transport);

  return {
    calls,
    held,
    of: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
    count: (method) => calls.filter((c) => c.method === method).length,
    last: (method) => calls.filter((c) => c.method === method).slice(-1)[0]?.args,
    answer: (method, answer) => void answers.set(method, answer),
    hold: (method, on = true) => void (on ? holding.add(method) : holding.delete(method)),
    emit: (name, payload) => dispatch(name, payload),
    clear: () => void calls.splice(0),
    async settle() {
      for (let i = 0; i < 20; i++) await Promise.resolve();
      // Under fake timers a real timer would never fire; the test advances time itself.
      if (!vi.isFakeTimers()) for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    },
    uninstall: () => setTransport(null),
  };
}
