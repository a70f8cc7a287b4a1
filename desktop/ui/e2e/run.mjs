// End-to-end tests of the built interface in Debian's Chromium: the page is
// served by `vite preview`, talks to the local service on loopback, and runs
// with a recording stand-in of the desktop core's bridge.
//
// Run with `node e2e/run.mjs` (part of `npm test`). Every process it starts
// is stopped before it exits; nothing leaves loopback.

import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createHash, createHmac, randomUUID } from 'node:crypto'
import { chromium } from 'playwright-core'
import { driveScenarios } from './drive.mjs'
import { quickLookScenarios } from './quicklook.mjs'

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const REPO = resolve(UI, '..', '..')
const VITE = join(REPO, 'node_modules', '.bin', 'vite')
const CHROMIUM = process.env.KORVANTIS_CHROMIUM || '/usr/bin/chromium'
const DEPLOYMENT = JSON.parse(readFileSync(join(REPO, 'deployment.json'), 'utf8'))
const STEP_MS = 15_000

const children = []
const temps = []

function temp(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix))
  temps.push(dir)
  return dir
}

function run(cmd, args, opts = {}) {
  return new Promise((ok, fail) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts })
    let err = ''
    child.stderr.on('data', (d) => (err += d))
    child.stdout.on('data', () => {})
    child.on('error', fail)
    child.on('exit', (code) => (code === 0 ? ok() : fail(new Error(`${cmd} ${args.join(' ')} exited with ${code}: ${err}`))))
  })
}

/** Starts a long-running child and waits for the first line of its output that matches. */
function startServer(cmd, args, pattern, opts = {}) {
  return new Promise((ok, fail) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts })
    children.push(child)
    let out = ''
    const timer = setTimeout(() => fail(new Error(`${cmd} did not start: ${out}`)), 30_000)
    const scan = (d) => {
      out += d
      // eslint-disable-next-line no-control-regex
      const m = out.replace(/\x1b\[[0-9;]*m/g, '').match(pattern)
      if (m) {
        clearTimeout(timer)
        ok(m[1])
      }
    }
    child.stdout.on('data', scan)
    child.stderr.on('data', scan)
    child.on('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`${cmd} exited with ${code}: ${out}`))
    })
  })
}

async function stopAll() {
  await Promise.all(
    children.map(
      (child) =>
        new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done()
          const kill = setTimeout(() => child.kill('SIGKILL'), 5000)
          child.once('exit', () => {
            clearTimeout(kill)
            done()
          })
          child.kill('SIGTERM')
        }),
    ),
  )
  for (const dir of temps) rmSync(dir, { recursive: true, force: true })
}

/** The code the service's sign-in page would send to the loopback listener. */
function socialCode(url, email) {
  return new Promise((ok, fail) => {
    request(`${url}&email=${encodeURIComponent(email)}`, (res) => {
      res.resume()
      const location = new URL(String(res.headers.location))
      ok({ code: location.searchParams.get('code'), state: location.searchParams.get('state') })
    })
      .on('error', fail)
      .end()
  })
}

// The stand-in of the core, installed before any page script runs.
function installDouble(config) {
  window.__KORVANTIS_CONFIG__ = Object.freeze(config)
  window.__bridgeCalls = []
  window.__oauth = { resolve: null }
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(message) {
          window.__bridgeCalls.push(JSON.parse(JSON.stringify(message)))
          const name = message.cmd ?? `${message.plugin}.${message.op}`
          switch (name) {
            case 'prepare_oauth_loopback':
              return Promise.resolve(54321)
            case 'wait_for_oauth_callback':
              return new Promise((r) => (window.__oauth.resolve = r))
            case 'is_autostart_enabled':
              return Promise.resolve(false)
            case 'path.resolve_directory':
              return Promise.resolve('/home/e2e/Downloads')
            default:
              return Promise.resolve(null)
          }
        },
      },
    },
  }
}

const results = []

// KORVANTIS_E2E_ONLY=<text> runs only the scenarios whose names hold it.
const only = process.env.KORVANTIS_E2E_ONLY ?? ''

async function scenario(name, fn) {
  if (only && !name.includes(only)) return
  const started = Date.now()
  try {
    await fn()
    results.push({ name, ok: true })
    console.log(`  ✓ ${name} (${Date.now() - started} ms)`)
  } catch (error) {
    results.push({ name, ok: false })
    console.log(`  × ${name}\n    ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n    ')}`)
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message)
}

async function main() {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`Chromium is not installed at ${CHROMIUM} (apt-get install -y chromium)`)
  }
  const dist = temp('korvantis-e2e-dist-')
  // The entry page's remote font links point at a closed loopback port.
  const env = { ...process.env, VITE_FONT_STYLESHEET_ORIGIN: 'http://127.0.0.1:9', VITE_FONT_FILE_ORIGIN: 'http://127.0.0.1:9' }
  await run(VITE, ['build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'], { cwd: UI, env })

  const serviceUrl = await startServer(
    process.execPath,
    [join(REPO, 'localservice'), '--port', '0', '--test', '--data', temp('korvantis-e2e-service-'), '--seed', 'demo'],
    /^(http:\/\/127\.0\.0\.1:\d+)/m,
    { cwd: REPO },
  )
  const previewUrl = await startServer(
    VITE,
    ['preview', '--outDir', dist, '--host', '127.0.0.1', '--port', '0'],
    /(http:\/\/127\.0\.0\.1:\d+)\//,
    { cwd: UI, env },
  )

  const config = {
    productName: 'Korvantis',
    appVersion: '1.4.1',
    identifier: 'com.belcomare.korvantis.desktop',
    siteUrl: serviceUrl,
    signingKey: DEPLOYMENT.signing_key,
    analytics: { apiKey: '', host: '' },
    objectStorage: { hostSuffixes: DEPLOYMENT.object_storage.host_suffixes, localOrigin: '' },
    realtime: { appKey: '', cluster: '' },
    updater: { endpoint: '' },
    vault: { envelopeSalt: '', passwordPrefix: '' },
  }
  const { email, password } = DEPLOYMENT.demo

  async function withBrowser(fn) {
    const context = await chromium.launchPersistentContext(temp('korvantis-e2e-profile-'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      locale: 'en-US',
      timeout: STEP_MS * 2,
    })
    context.setDefaultTimeout(STEP_MS)
    // Nothing may leave loopback.
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|data:|blob:)/, (route) => route.abort())
    await context.addInitScript(installDouble, config)
    const logs = []
    context.on('page', (p) => p.on('console', (m) => logs.push(m.text())))
    try {
      await fn(context, logs)
    } finally {
      await context.close()
    }
  }

  async function open(context, query = '', before, arg) {
    const page = await context.newPage()
    if (before) await page.addInitScript(before, arg)
    await page.goto(`${previewUrl}/index.html${query}`)
    return page
  }

  const calls = (page) => page.evaluate(() => window.__bridgeCalls)

  await scenario('password sign-in with the demo account lands past the sign-in view, and the tray follows', async () => {
    await withBrowser(async (context, logs) => {
      const page = await open(context)
      const tray = await open(context, '?window=tray')
      await page.getByTestId('login-view').waitFor()
      assert((await tray.locator('[data-testid="tray-popup"]').count()) === 0, 'the signed-out tray shows nothing')
      await page.fill('input[name=email]', email)
      await page.fill('input[name=password]', password + '-wrong')
      await page.getByTestId('auth-submit').click()
      const error = await page.getByTestId('auth-error').textContent()
      assert(error.includes('These credentials do not match our records.'), `wrong password text: ${error}`)
      await page.fill('input[name=password]', password)
      await page.getByTestId('auth-submit').click()
      // Through the set-up as a user who declines sync and skips the vault.
      await page.getByTestId('wizard-continue').click()
      await page.locator('[data-decision=decline]').click()
      await page.getByTestId('wizard-continue').click()
      await page.locator('[data-vault=skip]').click()
      await page.getByTestId('wizard-continue').click()
      await page.getByTestId('complete-setup').click()
      await page.getByTestId('drive-manager').waitFor()
      // A new user gets the first-run tour; leave it before using the window.
      await page.locator('[data-tour-overlay]').waitFor()
      await page.keyboard.press('Escape')
      const shown = await page.getByTestId('signed-in-user').textContent()
      assert(/demo|Korvantis/i.test(shown), `signed-in user shown: ${shown}`)
      // The other window signs in through the shared storage.
      await tray.getByTestId('tray-popup').waitFor()
      const recorded = await calls(page)
      assert(recorded.some((c) => c.cmd === 'set_auth_state' && c.args.authenticated === true), 'set_auth_state true was sent')
      assert(recorded.some((c) => c.cmd === 'sync_app_group_auth'), 'the credentials were handed over')
      const trayCalls = await calls(tray)
      assert(trayCalls.findIndex((c) => c.cmd === 'hide_tray_window') < trayCalls.findIndex((c) => c.cmd === 'show_main_window'), 'the signed-out tray hid itself, then showed main')
      for (const line of logs) {
        assert(!line.includes(password), 'no console line carries the password')
        assert(!/Bearer \d+\|/.test(line), 'no console line carries the bearer')
      }
      // Signing out returns both windows to their signed-out views.
      await page.getByTestId('sign-out').click()
      await page.getByTestId('login-view').waitFor()
      await tray.getByTestId('tray-popup').waitFor({ state: 'detached' })
    })
  })

  await scenario('a window whose system language has a catalogue starts in that language', async () => {
    await withBrowser(async (context) => {
      const page = await open(context, '', () => {
        Object.defineProperty(navigator, 'languages', { get: () => ['de-DE', 'en-US'] })
        Object.defineProperty(navigator, 'language', { get: () => 'de-DE' })
        // The first text the view ever shows, before anything could switch it.
        new MutationObserver((_, observer) => {
          const heading = document.querySelector('[data-testid="login-view"] h1')
          if (heading) {
            window.__firstHeading = heading.textContent
            observer.disconnect()
          }
        }).observe(document, { childList: true, subtree: true })
      })
      await page.getByTestId('login-view').waitFor()
      const first = await page.evaluate(() => window.__firstHeading)
      assert(first === 'Willkommen bei Korvantis', `the first heading shown: ${first}`)
      assert((await page.evaluate(() => document.documentElement.lang)) === 'de', 'the document is tagged with the language')
    })
  })

  // A signed request of a test client, to check results on the service.
  async function signedCall(method, path, token, json) {
    const url = `${serviceUrl}/api/client/v1/${path}`
    const body = json === undefined ? '' : JSON.stringify(json)
    const timestamp = String(Date.now())
    const nonce = randomUUID().replace(/-/g, '') + Date.now().toString(16)
    const text = method === 'GET' || body === '{}' ? '' : body
    const canonical = [method, new URL(url).pathname, timestamp, nonce, createHash('sha256').update(text).digest('hex')].join('\n')
    const headers = {
      Accept: 'application/json',
      Authorization: `Bearer ${token}`,
      'X-QX-Client': 'desktop',
      'X-QX-Timestamp': timestamp,
      'X-QX-Nonce': nonce,
      'X-QX-Signature': createHmac('sha256', DEPLOYMENT.signing_key).update(canonical).digest('hex'),
    }
    if (body) headers['Content-Type'] = 'application/json'
    const res = await fetch(url, { method, headers, body: body || undefined })
    return { status: res.status, body: await res.json().catch(() => null) }
  }

  await driveScenarios({ scenario, withBrowser, open, serviceUrl, assert, signedCall })
  await quickLookScenarios({ scenario, withBrowser, open, serviceUrl, assert })

  await scenario('social sign-in goes through the loopback commands and the exchange', async () => {
    await withBrowser(async (context) => {
      const page = await open(context)
      await page.locator('[data-provider="google"]').click()
      await page.getByTestId('social-waiting').waitFor()
      await page.waitForFunction(() => window.__oauth.resolve !== null)
      const opened = (await calls(page)).find((c) => c.plugin === 'opener')
      assert(opened, 'the provider page was opened in the browser')
      const url = new URL(opened.args.url)
      assert(url.pathname === '/auth/google/redirect' && url.searchParams.get('port') === '54321', `redirect URL: ${url}`)
      assert(url.searchParams.get('device_name') === 'Korvantis Desktop (Linux)', 'device name')
      const prepared = (await calls(page)).find((c) => c.cmd === 'prepare_oauth_loopback')
      assert(prepared.args.state === url.searchParams.get('state'), 'the state sent to the core is the one in the URL')
      const result = await socialCode(opened.args.url, email)
      assert(result.code, 'the service issued a code')
      await page.evaluate((r) => window.__oauth.resolve(r), result)
      await page.getByTestId('setup-wizard').waitFor()
      assert((await page.getByTestId('social-waiting').count()) === 0, 'the waiting panel is gone')
    })
  })

  await scenario('a social sign-in whose redirect carries an error shows it', async () => {
    await withBrowser(async (context) => {
      const page = await open(context)
      await page.locator('[data-provider="apple"]').click()
      await page.waitForFunction(() => window.__oauth.resolve !== null)
      await page.evaluate(() => window.__oauth.resolve({ error: 'access_denied', state: null, code: null }))
      // The provider's refusal code, in the user's words.
      const text = await page.getByTestId('auth-error').textContent()
      assert(text.trim() === 'The sign-in was cancelled in the browser.', `error text: ${text}`)
    })
  })
}

let failed = false
const guard = setTimeout(() => {
  console.error('e2e: overall time limit reached')
  failed = true
  stopAll().finally(() => process.exit(1))
}, 420_000)

try {
  console.log('e2e (Chromium):')
  await main()
} catch (error) {
  failed = true
  console.error(`e2e could not run: ${error?.stack ?? error}`)
} finally {
  clearTimeout(guard)
  await stopAll()
}
const bad = results.filter((r) => !r.ok).length
console.log(`  ${results.length - bad} passed, ${bad} failed`)
process.exit(failed || bad > 0 ? 1 : 0)
