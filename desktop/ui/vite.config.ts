/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import type { Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The remote web-font service the entry page links. The page works without it
// (the stylesheet's own font faces are embedded), so an unreachable host only
// costs the two remote families.
process.env.VITE_FONT_STYLESHEET_ORIGIN ??= 'https://fonts.googleapis.com'
process.env.VITE_FONT_FILE_ORIGIN ??= 'https://fonts.gstatic.com'

// The entry page's inline style must reach the page as written: the shell
// swaps its nonce placeholder for each answer's nonce, and the CSS pipeline
// would otherwise rewrite it (it merges the two background declarations). It
// is set aside before Vite reads the page and put back afterwards.
function keepInlineStyle(): Plugin[] {
  const marker = '<!--korvantis-inline-style-->'
  const pattern = /<style nonce="__KORVANTIS_STYLE_NONCE__">[\s\S]*?<\/style>/
  let kept = ''
  return [
    {
      name: 'korvantis-inline-style:set-aside',
      transformIndexHtml: {
        order: 'pre',
        handler(html) {
          const match = html.match(pattern)
          if (!match) throw new Error('index.html lacks the style element with the nonce placeholder')
          kept = match[0]
          return html.replace(match[0], marker)
        },
      },
    },
    {
      name: 'korvantis-inline-style:put-back',
      transformIndexHtml: {
        order: 'post',
        handler(html) {
          return html.replace(marker, () => kept)
        },
      },
    },
  ]
}

// The first views draw with two faces, the text's and the headings', both
// in their Latin files. Loaded only once the first layout asks for them,
// they arrive after it: the page is laid out in fallback fonts, then again
// in theirs. Preloaded, they are there for the first layout.
function preloadFirstViewFonts(): Plugin {
  const files = [/^assets\/figtree-latin-wght-normal-[\w-]+\.woff2$/, /^assets\/bricolage-grotesque-latin-wght-normal-[\w-]+\.woff2$/]
  return {
    name: 'korvantis-preload-first-view-fonts',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle) return html
        const names = Object.keys(ctx.bundle)
        const links = files.map((pattern) => {
          const name = names.find((n) => pattern.test(n))
          if (!name) throw new Error(`no font file matches ${pattern}`)
          return `<link rel="preload" as="font" type="font/woff2" crossorigin href="/${name}">`
        })
        return html.replace(/\n\s*<\/head>/, () => `\n${links.map((link) => `    ${link}\n`).join('')}  </head>`)
      },
    },
  }
}

// Chunks that the entry page preloads beside the main script; views added
// later are imported lazily and become chunks of their own.
const chunkGroups = [
  { name: 'framework', test: /node_modules[\\/](@vue|vue|pinia)[\\/]/ },
  { name: 'icons', test: /node_modules[\\/]lucide-vue-next[\\/]/ },
  { name: 'shell', test: /src[\\/]core[\\/]|node_modules[\\/]axios[\\/]/ },
]

export default defineConfig({
  base: '/',
  plugins: [keepInlineStyle(), vue(), tailwindcss(), preloadFirstViewFonts()],
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // Every asset stays a file of its own: the packer compresses them all.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: { groups: chunkGroups },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // Every language's catalogue is loaded before the suites run, as the
    // program loads the one it needs before its first view.
    setupFiles: ['src/testing/allLocales.ts'],
    // Several suites talk to a real local service; on a loaded machine the
    // default 5 s is too tight for a first mount of a lazily loaded view.
    testTimeout: 20000,
    hookTimeout: 20000,
  },
})
