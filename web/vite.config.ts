import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build lands in the player's resources folder (LUMI_WEB_OUT, set by CMake);
// relative paths because the page is served from lumi://app/.
export default defineConfig({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: process.env.LUMI_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
});
