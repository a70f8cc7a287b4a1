import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../../api/client'
import i18n from '../../i18n'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import WebImportSettingsModal from './WebImportSettingsModal.vue'

const SECRET = 'sessionid-value-7f3a'
let bridge: BridgeDouble
let providers: Record<string, unknown>
const failing = (status: number, data: object) => Object.assign(new Error(`Request failed with status code ${status}`), { response: { status, data } })

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  providers = { instagram: { connected: false, status: null, account_username: null, account_avatar_url: null, last_verified_at: null } }
  bridge = installBridgeDouble({
    capture_instagram_cookies: () => ({ cookies: { sessionid: SECRET }, account_username: 'kim', account_avatar_url: null, provider_user_id: '42' }),
  })
  vi.spyOn(api, 'get').mockImplementation(async () => ({ data: { providers } }))
  vi.spyOn(api, 'post').mockImplementation(async () => ({
    data: { credential: { connected: true, status: 'active', account_username: 'kim', account_avatar_url: null, last_verified_at: '2026-03-04T10:00:00Z' } },
  }))
  vi.spyOn(api, 'delete').mockResolvedValue({ data: { success: true } })
})

afterEach(() => {
  bridge.uninstall()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function settings() {
  const w = mount(WebImportSettingsModal, { props: { show: true }, global: { plugins: [i18n] } })
  await flushPromises()
  return w
}

describe('web import settings', () => {
  it.each([
    [{ connected: true, status: 'active', account_username: 'kim', last_verified_at: 'not a date' }, 'Connected @kim', 'Last verified: not a date', false],
    [{ connected: true, status: 'expired', account_username: 'kim', last_verified_at: null }, 'Session Expired', null, true],
    [{ connected: false, status: null }, 'Not Connected', null, false],
  ])('shows the state of %j', async (credential, state, verified, expiredNotice) => {
    providers = { instagram: credential }
    const w = await settings()
    expect(w.get('[data-testid=instagram-state]').text()).toBe(state)
    expect(w.find('[data-testid=instagram-verified]').exists() ? w.get('[data-testid=instagram-verified]').text() : null).toBe(verified)
    expect(w.find('[data-testid=instagram-expired]').exists()).toBe(expiredNotice)
  })

  it('connecting posts the captured session once, shows the account and never shows the cookie', async () => {
    const log = vi.spyOn(console, 'error')
    const w = await settings()
    await w.get('[data-testid=instagram-connect]').trigger('click')
    await flushPromises()
    expect(vi.mocked(api.post)).toHaveBeenCalledWith('/api/client/v1/drive/remote-downloads/credentials/instagram', {
      cookies: { sessionid: SECRET }, account_username: 'kim', account_avatar_url: null, provider_user_id: '42',
    })
    expect(w.get('[data-testid=web-import-settings-success]').text()).toBe('Instagram account @kim connected and synced successfully!')
    expect(w.get('[data-testid=instagram-state]').text()).toBe('Connected @kim')
    await vi.advanceTimersByTimeAsync(5000)
    expect(w.find('[data-testid=web-import-settings-success]').exists()).toBe(false)
    expect(w.html()).not.toContain(SECRET)
    expect(JSON.stringify(log.mock.calls)).not.toContain(SECRET)
  })

  it.each([
    ['a closed sign-in window', () => Promise.reject('Instagram sign-in window was closed.'), null],
    ['a cancelled sign-in', () => Promise.reject('Sign-in canceled'), null],
    ['no session', () => ({ cookies: {} }), 'No Instagram session cookies were detected.'],
  ])('%s', async (_what, answer, shown) => {
    bridge.answers.capture_instagram_cookies = answer
    const w = await settings()
    await w.get('[data-testid=instagram-connect]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=web-import-settings-error]').exists() ? w.get('[data-testid=web-import-settings-error]').text() : null).toBe(shown)
    expect(vi.mocked(api.post)).not.toHaveBeenCalled()
  })

  it('a refused credential shows the service text, not the request', async () => {
    vi.mocked(api.post).mockRejectedValueOnce(Object.assign(failing(422, { message: 'The cookies field must map cookie names to values.' }), { config: { data: JSON.stringify({ cookies: { sessionid: SECRET } }) } }))
    const w = await settings()
    await w.get('[data-testid=instagram-connect]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid=web-import-settings-error]').text()).toBe('The cookies field must map cookie names to values.')
    expect(w.html()).not.toContain(SECRET)
  })

  it('closing while the sign-in window is open cancels it', async () => {
    bridge.answers.capture_instagram_cookies = () => new Promise(() => {})
    const w = await settings()
    await w.get('[data-testid=instagram-connect]').trigger('click')
    expect(w.find('[data-testid=instagram-window-open]').exists()).toBe(true)
    await w.get('[data-testid=web-import-settings-close]').trigger('click')
    expect(bridge.names()).toContain('cancel_instagram_login')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('disconnecting keeps the record with the account cleared', async () => {
    providers = { instagram: { connected: true, status: 'active', account_username: 'kim', account_avatar_url: 'https://cdn.example.com/a.png', last_verified_at: null } }
    const w = await settings()
    await w.get('[data-testid=instagram-disconnect]').trigger('click')
    await flushPromises()
    expect(vi.mocked(api.delete)).toHaveBeenCalledWith('/api/client/v1/drive/remote-downloads/credentials/instagram')
    expect(w.get('[data-testid=web-import-settings-success]').text()).toBe('INSTAGRAM credentials disconnected successfully.')
    expect(w.get('[data-testid=instagram-state]').text()).toBe('Not Connected')
    expect(w.find('[data-testid=instagram-connect]').exists()).toBe(true)
  })

  it('a failed load shows the service text', async () => {
    vi.mocked(api.get).mockRejectedValueOnce(failing(500, { message: 'Server Error' }))
    const w = await settings()
    expect(w.get('[data-testid=web-import-settings-error]').text()).toBe('Server Error')
  })
})
