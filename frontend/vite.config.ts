import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// One script bundle, one stylesheet and the index page, with fixed names:
// the executable embeds exactly these three files, and the page's policy
// allows no inline script, so nothing may be inlined into index.html.
export default defineConfig({
  plugins: [svelte()],
  base: './',
  build: {
    outDir: process.env.BRIGHTWREN_UI_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: '',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'app.js',
        chunkFileNames: 'app-[name].js',
        assetFileNames: 'app.[ext]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
  },
});
