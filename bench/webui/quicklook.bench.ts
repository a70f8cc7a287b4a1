// Opening quick look on a 1 MB picture, from the click on the card's preview
// button to the first frame that shows the picture, in Chromium against the
// local service. Reference in the same page and run: fetching the same bytes
// from the page's own server, making an object URL and showing it in a plain
// image, to its first frame. Medians of 7 warm opens; the first open (which
// also loads the dialog's code) is shown apart.
//
//   node bench/run-module.mjs bench/webui/quicklook.bench.ts

import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { preview } from 'vite'
import { spawnLocalService } from '../../localservice/src/testing/spawn.ts'
import { configFor } from '../../desktop/ui/src/testing/config.ts'
import { record } from '../bench_results.ts'

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const UI = join(REPO, 'desktop/ui')
const ROUNDS = 7
const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'korvantis-ql-bench-'))
  const dist = join(work, 'dist')
  const picture = join(work, 'picture.jpg')
  process.env.VITE_FONT_STYLESHEET_ORIGIN = 'http://127.0.0.1:9'
  process.env.VITE_FONT_FILE_ORIGIN = 'http://127.0.0.1:9'

  const service = await spawnLocalService({ dataDir: join(work, 'service') })
  let server: Awaited<ReturnType<typeof preview>> | null = null
  let browser: Awaited<ReturnType<typeof chromium.launch>> | null = null
  try {
    // A photograph-like JPEG of about 1 MB.
    execFileSync('convert', ['-size', '800x600', '-seed', '3', 'plasma:fractal', '-resize', '1800x1350!', '-quality', '96', picture])
    const bytes = readFileSync(picture)
    // Built by its own process, as the program's build does: this one runs under a TypeScript loader.
    execFileSync(join(REPO, 'node_modules/.bin/vite'), ['build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'error'], { cwd: UI, stdio: 'inherit' })
    copyFileSync(picture, join(dist, 'reference.jpg'))
    server = await preview({ root: UI, configFile: join(UI, 'vite.config.ts'), logLevel: 'error', build: { outDir: dist }, preview: { host: '127.0.0.1', port: 0 } })
    const pageUrl = server.resolvedUrls!.local[0]

    const seeded = await (
      await fetch(`${service.url}/__test/seed`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ user: { email: 'bench-ql@korvantis.test', password: 'bench-ql-pw' }, entries: [{ name: 'photo.jpg', base64: bytes.toString('base64'), mime: 'image/jpeg' }] }),
      })
    ).json()

    browser = await chromium.launch({ executablePath: process.env.KORVANTIS_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] })
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|data:|blob:)/, (route) => route.abort())
    // Scripts go to the page as text: the TypeScript loader would add helpers of its own to functions.
    const config = configFor(service.url)
    await context.addInitScript({
      content: `
        window.__KORVANTIS_CONFIG__ = Object.freeze(${JSON.stringify(config)})
        window.webkit = { messageHandlers: { bridge: { postMessage: () => Promise.resolve(null) } } }
        localStorage.setItem('korvantis_auth_token', ${JSON.stringify(seeded.token)})
        localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 1, name: 'Bench', email: 'bench-ql@korvantis.test' }))
        localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true }))`,
    })
    const page = await context.newPage()
    await page.goto(`${pageUrl}index.html`)
    await page.locator('[data-drive-item="file"]').first().waitFor()

    // Resolves with the milliseconds from the click to the first frame that shows the picture.
    const open = () =>
      page.evaluate(`new Promise((done) => {
        const button = document.querySelector('[data-drive-item="file"] button[title^="Quick Preview"]')
        const t0 = performance.now()
        button.click()
        const tick = () => {
          const img = document.querySelector('[data-testid="ql-picture"]')
          if (img && img.complete && img.naturalWidth > 0) requestAnimationFrame(() => done(performance.now() - t0))
          else requestAnimationFrame(tick)
        }
        tick()
      })`) as Promise<number>
    const close = async () => {
      await page.keyboard.press('Escape')
      await page.locator('[data-testid="quick-look"]').waitFor({ state: 'detached' })
    }
    const reference = () =>
      page.evaluate(`new Promise((done) => {
        const t0 = performance.now()
        fetch('/reference.jpg', { cache: 'no-store' })
          .then((r) => r.blob())
          .then((blob) => {
            const img = new Image()
            img.style.cssText = 'position:fixed;inset:0;max-width:100%;max-height:100%;z-index:99'
            img.onload = () => requestAnimationFrame(() => {
              done(performance.now() - t0)
              URL.revokeObjectURL(img.src)
              img.remove()
            })
            img.src = URL.createObjectURL(blob)
            document.body.appendChild(img)
          })
      })`) as Promise<number>

    const first = await open()
    await close()
    const ours: number[] = []
    const plain: number[] = []
    for (let i = 0; i < ROUNDS; i++) {
      ours.push(await open())
      await close()
      plain.push(await reference())
    }
    const o = median(ours)
    const r = median(plain)
    console.log(`Quick look on a ${(statSync(picture).size / 1e6).toFixed(2)} MB JPEG, click to first frame (Chromium), medians of ${ROUNDS}`)
    console.log(`  quick look          ${o.toFixed(1)} ms   (first open, with the dialog's code: ${first.toFixed(1)} ms)`)
    console.log(`  fetch + plain img   ${r.toFixed(1)} ms`)
    console.log(`  ratio               ${(o / r).toFixed(2)}×`)
    record({ group: 'quick look', figure: `open on a ${(statSync(picture).size / 1e6).toFixed(2)} MB JPEG, click to first frame`, value: o, unit: 'ms', reference: r, referenceName: 'fetch + plain img in the same page' })
  } finally {
    await browser?.close()
    await new Promise<void>((done) => (server ? server.httpServer.close(() => done()) : done()))
    await service.stop()
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((error) => {
  console.error(error)
  process.exitCode = 1
})
