// A screen's data for the id in its route: fetched again whenever the id changes
// (or on retry), and a reply for an id the screen has already left is dropped.

import { untrack } from 'svelte';

export type LoadStatus = 'loading' | 'ok' | 'missing' | 'error';

export class Loaded<T> {
  status = $state<LoadStatus>('loading');
  value = $state<T | null>(null);
  problem = $state('');
  #tries = $state(0);

  constructor(id: () => string | undefined, fetch: (id: string) => Promise<T>) {
    $effect(() => {
      const which = id();
      void this.#tries;
      this.status = 'loading';
      if (!which) {
        this.status = 'missing';
        return;
      }
      let wanted = true;
      untrack(() => fetch(which)).then(
        (value) => {
          if (!wanted) return;
          this.value = value;
          this.status = 'ok';
        },
        (error) => {
          if (!wanted) return;
          this.problem = error instanceof Error ? error.message : String(error);
          this.status = 'error';
        },
      );
      return () => {
        wanted = false;
      };
    });
  }

  retry(): void {
    this.#tries++;
  }
}
