import { mount } from 'svelte';
import { call, install } from './lib/bridge';
import { handleLink } from './lib/links';
import App from './App.svelte';
import './styles.css';

// First, so no event finds the page without its callback.
install();

const app = mount(App, { target: document.getElementById('app')! });

// Ready for deep links once the interface is up.
call<string | null>('link.pending')
  .then((link) => {
    if (typeof link === 'string' && link) handleLink(link);
  })
  .catch(() => {});

export default app;
