import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

let notices: typeof import('../src/lib/notices');
let toasts: typeof import('../src/lib/toasts');
let host: import('./scripted').Scripted;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  const { scripted } = await import('./scripted');
  host = scripted({});
  notices = await import('../src/lib/notices');
  toasts = await import('../src/lib/toasts');
});

const shown = () => get(toasts.toasts).map((t) => `${t.kind}:${t.text}`);

describe('notices', () => {
  it('each text the native side hands over stays on screen until closed', async () => {
    host.answer('app.notices', ['Список скачанных треков был повреждён.', 7, '', 'Очередь загрузок была повреждена.']);
    await notices.showNotices();
    vi.advanceTimersByTime(600_000);
    expect(shown()).toEqual(['error:Список скачанных треков был повреждён.', 'error:Очередь загрузок была повреждена.']);
  });

  it.each([
    ['an error', { error: 'unknown method' }],
    ['not a list', { text: 'x' }],
    ['null', null],
  ])('a reply that is %s shows nothing', async (_case, answer) => {
    host.answer('app.notices', answer);
    await notices.showNotices();
    expect(shown()).toEqual([]);
  });
});
