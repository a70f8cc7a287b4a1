import { defineConfig } from 'vitest/config'

// The resume records live in IndexedDB or local storage, as in the program's
// web view: the suites run in a page-like environment that has local storage.
export default defineConfig({
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
