import { defineConfig } from 'vitest/config';

// The tests run on the test runner's own Vite, whose esbuild compiles the page's JSX; the build
// keeps vite.config.js and its React plugin.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    env: { TZ: 'Europe/Paris' },
    // A loaded machine slows the drawing and screen suites several times over.
    testTimeout: 30000,
  },
});
