import { mount } from 'svelte';
import { call, install } from './lib/bridge';
import { handleLink } from './lib/links';
import { showNotices } from './lib/notices';
import { watchQuit } from './lib/quit';
import { loadStores } from './lib/startup';
import App from './App.svelte';
import './styles.css';

// First, so no event finds the page without its callback.
install();
watchQuit();
// Before the mount, so the replies come while the interface is being built.
void loadStores();

const app = mount(App, { target: document.getElementById('app')! });

// Ready for deep links once the interface is up.
call<string | null>('link.pending')
  .then((link) => {
    if (typeof link === 'string' && link) handleLink(link);
  })
  .catch(() => {});

// Files found damaged at start and what was recovered from them.
void showNotices();

export default app;
