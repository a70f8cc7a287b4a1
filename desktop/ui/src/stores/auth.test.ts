import { request } from 'node:http'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { configFor, startService, useConfig, type TestService } from '../testing/service'
import { useAuthStore } from './auth'
import { useSettingsStore } from './settings'

let service: TestService
let bridge: BridgeDouble
const EMAIL = 'ada@example.test'
const PASSWORD = 'correct horse'

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url))
}, 30_000)

afterAll(async () => {
  bridge?.uninstall()
  await service?.close()
})

function freshStore(pinia: Pinia = createPinia()) {
  setActivePinia(pinia)
  return useAuthStore()
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 10))
}

async function seed() {
  return service.harness.seed({ user: { email: EMAIL, password: PASSWORD, first_name: 'Ada', last_name: 'Lovelace' } })
}

beforeEach(async () => {
  localStorage.clear()
  bridge = installBridgeDouble()
  await service.harness.reset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  return () => vi.restoreAllMocks()
})

/** The code the service's sign-in page hands to the loopback listener. */
function codeFrom(url: string, email: string): Promise<{ code: string | null; state: string | null }> {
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

describe('password sign-in', () => {
  it('stores the session, tells the core and hands the credentials over', async () => {
    await seed()
    const auth = freshStore()
    expect(await auth.login(EMAIL, PASSWORD)).toBe(true)
    expect(auth.isAuthenticated).toBe(true)
    expect(auth.user?.email).toBe(EMAIL)
    expect(auth.userInitials).toBe('AL')
    expect(auth.error).toBeNull()
    expect(localStorage.getItem('korvantis_auth_token')).toBe(auth.token)
    expect(JSON.parse(localStorage.getItem('korvantis_cached_user')!).email).toBe(EMAIL)
    await settle()
    expect(bridge.calls).toContainEqual({ cmd: 'set_auth_state', args: { authenticated: true } })
    expect(bridge.calls).toContainEqual({ cmd: 'sync_app_group_auth', args: { token: auth.token, serverUrl: `${service.url}/api/client/v1/` } })
    expect(bridge.names()).toContain('register_macos_file_provider')
    const devices = (await fetch(`${service.url}/__test/devices/${auth.user!.id}`).then((r) => r.json())) as unknown
    expect(JSON.stringify(devices)).toContain('Korvantis Desktop (Linux)')
  })

  it.each([
    ['a wrong password', async () => void (await seed()), PASSWORD + '!', 'These credentials do not match our records.'],
    ['an unreachable service', () => service.harness.addFault({ path: '/api/client/v1/login', drop: true }), PASSWORD, 'Could not connect to the server. Please check your connection and try again.'],
    ['maintenance', () => service.harness.addFault({ path: '/api/client/v1/login', status: 503, body: { message: 'Back at noon' } }), PASSWORD, 'Back at noon'],
    ['an answer without a token', () => service.harness.addFault({ path: '/api/client/v1/login', status: 200, body: { ok: true } }), PASSWORD, 'Sign-in failed. Please try again.'],
    ['an HTML answer', () => service.harness.addFault({ path: '/api/client/v1/login', status: 200, body: '<html>hi</html>' }), PASSWORD, 'Sign-in failed. Please try again.'],
    ['an error without a message', () => service.harness.addFault({ path: '/api/client/v1/login', status: 500, body: '' }), PASSWORD, 'Request failed with status code 500'],
  ])('%s shows its text and leaves the user signed out', async (_name, arrange, password, text) => {
    await arrange()
    const auth = freshStore()
    expect(await auth.login(EMAIL, password)).toBe(false)
    expect(auth.error).toBe(text)
    expect(auth.isLoading).toBe(false)
    expect(auth.isAuthenticated).toBe(false)
    expect(localStorage.getItem('korvantis_auth_token')).toBeNull()
  })

  it('sends no bearer to the sign-in endpoint even with an old token stored', async () => {
    await seed()
    localStorage.setItem('korvantis_auth_token', '999|revoked')
    const auth = freshStore()
    // The service refuses a sign-in that carries a bearer it does not know.
    expect(await auth.login(EMAIL, PASSWORD)).toBe(true)
  })
})

describe('registration', () => {
  const fields = { first_name: 'Grace', last_name: 'Hopper', email: 'grace@example.test', password: 'longpassword', password_confirmation: 'longpassword' }
  it('signs the new account in', async () => {
    const auth = freshStore()
    expect(await auth.register(fields)).toBe(true)
    expect(auth.user?.email).toBe('grace@example.test')
  })

  it("shows the service's reason when it refuses", async () => {
    const auth = freshStore()
    expect(await auth.register({ ...fields, password_confirmation: 'different' })).toBe(false)
    expect(auth.error).toBe('The password confirmation does not match.')
  })
})

describe('sign-out', () => {
  it('revokes the session on the service with the token taken before it was removed', async () => {
    await seed()
    const auth = freshStore()
    await auth.login(EMAIL, PASSWORD)
    const old = auth.token!
    for (const key of ['korvantis_cached_tree', 'korvantis_cached_root_entries', 'korvantis_cached_favorite_entries', 'korvantis_cached_recent_entries']) {
      localStorage.setItem(key, '[]')
    }
    localStorage.setItem('korvantis_device_id', 'device-1')
    bridge.calls.length = 0
    auth.logout()
    expect(auth.token).toBeNull()
    expect(auth.user).toBeNull()
    // What stays belongs to the machine: the settings (with each account's own), the device and who had the setup from before.
    expect(Object.keys(localStorage).sort()).toEqual(['korvantis_app_settings', 'korvantis_client_settings', 'korvantis_device_id', 'korvantis_setup_owner'])
    await vi.waitFor(async () => expect((await service.harness.requests()).requests).toContainEqual(expect.objectContaining({ method: 'POST', path: '/api/client/v1/logout', status: 200 })))
    const stale = await service.call('GET', 'user', old)
    expect(stale.status).toBe(401)
    expect(bridge.names()).toEqual(expect.arrayContaining(['clear_app_group_auth', 'set_auth_state', 'hide_tray_window']))
    expect(bridge.calls).toContainEqual({ cmd: 'set_auth_state', args: { authenticated: false } })
    expect(localStorage.getItem('korvantis_device_id')).toBe('device-1')
  })

  it('a token the service rejects signs the user out and empties the drive caches', async () => {
    const seeded = await seed()
    localStorage.setItem('korvantis_auth_token', seeded.token!)
    localStorage.setItem('korvantis_cached_tree', '[]')
    const auth = freshStore()
    expect(auth.isAuthenticated).toBe(true)
    await service.harness.revoke({ token_id: Number(seeded.token!.split('|')[0]) })
    await auth.fetchUser()
    expect(auth.isAuthenticated).toBe(false)
    expect(localStorage.getItem('korvantis_auth_token')).toBeNull()
    expect(localStorage.getItem('korvantis_cached_tree')).toBeNull()
  })

  it('a stored token at start reaches the core before anything else', async () => {
    localStorage.setItem('korvantis_auth_token', '7|abc')
    freshStore()
    await settle()
    expect(bridge.names().slice(0, 3).sort()).toEqual(['register_macos_file_provider', 'set_auth_state', 'sync_app_group_auth'])
  })
})

describe('social sign-in through the loopback commands', () => {
  function answerSocial(wait: (opened: string) => Promise<unknown>) {
    let opened = ''
    bridge.answers.prepare_oauth_loopback = () => 45678
    bridge.answers['opener.open'] = (args) => void (opened = String(args.url))
    bridge.answers.wait_for_oauth_callback = () => wait(opened)
  }

  it('opens the provider page and exchanges the code it returns', async () => {
    await seed()
    answerSocial((url) => codeFrom(url, EMAIL))
    const auth = freshStore()
    expect(await auth.startSocialLogin('google')).toBe(true)
    expect(auth.user?.email).toBe(EMAIL)
    expect(auth.isWaitingForSocialAuth).toBe(false)
    const prepare = bridge.calls.find((c) => c.cmd === 'prepare_oauth_loopback')!
    const opened = new URL(String(bridge.calls.find((c) => c.plugin === 'opener')!.args.url))
    expect(opened.origin + opened.pathname).toBe(`${service.url}/auth/google/redirect`)
    expect(Object.fromEntries(opened.searchParams)).toEqual({
      client: 'desktop',
      port: '45678',
      state: prepare.args.state,
      device_name: 'Korvantis Desktop (Linux)',
      device_type: 'desktop',
      device_id: localStorage.getItem('korvantis_device_id'),
    })
  })

  // The core's own texts name its machinery; the user reads what happened.
  it.each([
    ["the provider's refusal in the redirect", async () => ({ error: 'access_denied', state: 's' }), 'The sign-in was cancelled in the browser.'],
    ["the service's own words in the redirect", async () => ({ error: 'Registration is disabled.', state: 's' }), 'Registration is disabled.'],
    ['neither code nor error', async () => ({ state: 's' }), 'No authentication code received from provider.'],
    ['the time-out of the core', () => Promise.reject('OAuth sign-in timed out. Please try again.'), 'Sign-in in the browser timed out. Please try again.'],
    ['a redirect of another sign-in', () => Promise.reject('Invalid OAuth state: possible CSRF or expired session'), "The browser's answer did not belong to this sign-in. Please start it again."],
    ['a wait with no sign-in prepared', () => Promise.reject('No active OAuth loopback session found'), 'This sign-in in the browser has already ended. Please start it again.'],
    ['a code the service does not know', async () => ({ code: 'nope', state: 's' }), 'The authorization code is invalid or has expired.'],
  ])('%s shows its text', async (_name, wait, text) => {
    answerSocial(wait)
    const auth = freshStore()
    expect(await auth.startSocialLogin('apple')).toBe(false)
    expect(auth.error).toBe(text)
    expect([auth.isLoading, auth.isWaitingForSocialAuth, auth.socialAuthProvider]).toEqual([false, false, null])
  })

  it('a pasted code signs in at once while the browser is still out', async () => {
    await seed()
    let release: (v: unknown) => void = () => {}
    answerSocial(() => new Promise((r) => (release = r)))
    const auth = freshStore()
    const pending = auth.startSocialLogin('twitter')
    await vi.waitFor(() => expect(bridge.names()).toContain('wait_for_oauth_callback'))
    expect(auth.isWaitingForSocialAuth).toBe(true)
    const opened = String(bridge.calls.find((c) => c.plugin === 'opener')!.args.url)
    const { code } = await codeFrom(opened, EMAIL)
    expect(await auth.exchangeSocialCode(code!)).toBe(true)
    expect(auth.isAuthenticated).toBe(true)
    await auth.cancelSocialLogin()
    expect(auth.isWaitingForSocialAuth).toBe(false)
    release({ error: 'closed' })
    await pending
  })
})

describe('what an earlier attempt ends with', () => {
  /** A social sign-in whose browser wait the test ends. */
  function pendingWait() {
    let end: { answer: (v: unknown) => void; fail: (e: unknown) => void } = { answer: () => {}, fail: () => {} }
    bridge.answers.prepare_oauth_loopback = () => 45678
    bridge.answers.wait_for_oauth_callback = () => new Promise((answer, fail) => (end = { answer, fail }))
    return { end: () => end }
  }

  it('a cancelled wait that times out later shows nothing, before or after a sign-out', async () => {
    await seed()
    const { end } = pendingWait()
    const auth = freshStore()
    const social = auth.startSocialLogin('google')
    await vi.waitFor(() => expect(bridge.names()).toContain('wait_for_oauth_callback'))
    await auth.cancelSocialLogin()
    expect(await auth.login(EMAIL, PASSWORD)).toBe(true)

    end().fail('OAuth sign-in timed out. Please try again.')
    expect(await social).toBe(false)
    expect([auth.error, auth.isLoading, auth.isWaitingForSocialAuth]).toEqual([null, false, false])
    auth.logout()
    expect(auth.error).toBeNull()
  })

  it("a wrong password's message stays through another window's start and goes with its sign-in", async () => {
    await seed()
    const { emitLocal } = await import('../core/bridge')
    const auth = freshStore()
    await auth.login(EMAIL, PASSWORD + '!')
    const message = auth.error
    expect(message).not.toBeNull()
    emitLocal('auth-state-changed', false) // a window starting signed out says so
    expect(auth.error).toBe(message)
    window.dispatchEvent(new StorageEvent('storage', { key: 'korvantis_auth_token', newValue: '5|other-window' }))
    expect(auth.error).toBeNull()
  })

  it('a browser that comes back after a cancel still signs in, but never over a session begun meanwhile', async () => {
    await seed()
    for (const signedInMeanwhile of [false, true]) {
      localStorage.clear()
      const { end } = pendingWait()
      let opened = ''
      bridge.answers['opener.open'] = (args) => void (opened = String(args.url))
      const auth = freshStore()
      const social = auth.startSocialLogin('google')
      await vi.waitFor(() => expect(opened).not.toBe(''))
      await auth.cancelSocialLogin()
      if (signedInMeanwhile) await auth.login(EMAIL, PASSWORD)
      const session = auth.token

      end().answer(await codeFrom(opened, EMAIL))
      await social
      expect(auth.isAuthenticated).toBe(true)
      if (signedInMeanwhile) expect(auth.token).toBe(session)
      expect(auth.error).toBeNull()
    }
  })
})

describe('two windows over one storage', () => {
  it("a sign-in in one window reaches the other without a request of its own, and so does the sign-out", async () => {
    await seed()
    const tray = freshStore()
    const main = freshStore()
    await main.login(EMAIL, PASSWORD)
    await settle()
    await service.harness.clearRequests()
    window.dispatchEvent(new StorageEvent('storage', { key: 'korvantis_auth_token', newValue: main.token }))
    expect(tray.isAuthenticated).toBe(true)
    expect(tray.user?.email).toBe(EMAIL)
    expect((await service.harness.requests()).requests).toEqual([])
    window.dispatchEvent(new StorageEvent('storage', { key: 'korvantis_auth_token', newValue: null }))
    expect([tray.token, tray.user]).toEqual([null, null])
  })

  it('the core event takes the stored session, and its false clears it in memory only', async () => {
    const { emitLocal } = await import('../core/bridge')
    const auth = freshStore()
    localStorage.setItem('korvantis_auth_token', '5|t')
    localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 5, name: 'Ada' }))
    emitLocal('auth-state-changed', true)
    expect([auth.token, auth.user?.name]).toEqual(['5|t', 'Ada'])
    emitLocal('auth-state-changed', false)
    expect([auth.token, auth.user]).toEqual([null, null])
    expect(localStorage.getItem('korvantis_auth_token')).toBe('5|t')
  })
})

describe('the user record', () => {
  it("takes the account's seasonal choice without sending it back", async () => {
    const seeded = await seed()
    await service.call('PUT', 'user', seeded.token, { seasonal_effects_enabled: false })
    const auth = freshStore()
    await auth.login(EMAIL, PASSWORD)
    await settle()
    expect(useSettingsStore().seasonalEffectsEnabled).toBe(false)
    expect(await service.harness.count('PUT', '/api/client/v1/user')).toBe(1)
  })
})
