import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

let toasts: typeof import('../src/lib/toasts');

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  toasts = await import('../src/lib/toasts');
});

afterEach(() => vi.useRealTimers());

const shown = () => get(toasts.toasts).map((t) => `${t.kind}:${t.text}`);

describe('toasts', () => {
  it('info goes after 3 s, errors after 6 s', () => {
    toasts.notify('Добавлено');
    toasts.notify('Нет связи с сервером', 'error');
    vi.advanceTimersByTime(2_999);
    expect(shown()).toEqual(['info:Добавлено', 'error:Нет связи с сервером']);
    vi.advanceTimersByTime(2);
    expect(shown()).toEqual(['error:Нет связи с сервером']);
    vi.advanceTimersByTime(3_000);
    expect(shown()).toEqual([]);
  });

  it('the same text of the same kind shows once while it is up; another kind shows again', () => {
    toasts.notify('Нет связи с сервером', 'error');
    toasts.notify('Нет связи с сервером', 'error');
    toasts.notify('Нет связи с сервером', 'info');
    expect(shown()).toEqual(['error:Нет связи с сервером', 'info:Нет связи с сервером']);
    vi.advanceTimersByTime(6_001);
    toasts.notify('Нет связи с сервером', 'error');
    expect(shown()).toEqual(['error:Нет связи с сервером']);
  });

  it('keeps only the four newest', () => {
    for (const n of [1, 2, 3, 4, 5, 6]) toasts.notify(`Сообщение ${n}`);
    expect(shown()).toEqual(['info:Сообщение 3', 'info:Сообщение 4', 'info:Сообщение 5', 'info:Сообщение 6']);
  });

  it('dismiss removes one by id; ms 0 stays until dismissed', () => {
    const a = toasts.notify('Первое', 'info', 0);
    const b = toasts.notify('Второе', 'info', 0);
    expect(a).not.toBe(b);
    vi.advanceTimersByTime(60_000);
    toasts.dismiss(a);
    expect(shown()).toEqual(['info:Второе']);
  });
});
