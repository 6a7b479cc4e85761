import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: '../dist-front',
    emptyOutDir: true,
    // Fonts must stay files: the data: face in the style sheet is the only inline font.
    assetsInlineLimit: 0,
    // No preload polyfill or link tags: the two bridge modules are loaded on demand.
    modulePreload: false,
    target: 'es2022',
    // Only WebKitGTK reads the style sheet. At this level light-dark() stays as written; lower,
    // the minifier turns it into custom-property switches that a subtree marked dark cannot flip.
    cssTarget: 'safari17.5',
    // Keeps the icon set's licence notice in the built script.
    rolldownOptions: { output: { comments: { legal: true } } },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
});
