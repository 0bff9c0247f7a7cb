import { defineConfig } from 'vite';

// The bundle goes where the build asks (TALVEX_UI_OUT, the build tree); the
// console serves it as its web root, so every address stays on its origin.
export default defineConfig({
  base: '/',
  define: {
    __BUILD_NUMBER__: JSON.stringify(Number(process.env.TALVEX_UI_BUILD_NUMBER || 0)),
    __BUILD_DATE__: JSON.stringify(new Date().toISOString().slice(0, 10)),
  },
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.TALVEX_UI_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
    assetsInlineLimit: 0,
  },
});
