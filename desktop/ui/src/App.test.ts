import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import { api } from './api/client'
import { emitLocal } from './core/bridge'
import i18n from './i18n'
import { installBridgeDouble, type BridgeDouble } from './testing/bridgeDouble'
import { useSettingsStore } from './stores/settings'
import { useSyncStore } from './stores/sync'

let bridge: BridgeDouble

function signIn(): void {
  localStorage.setItem('korvantis_auth_token', '1|secret')
  localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 1, name: 'Ada Lovelace', email: 'ada@example.test' }))
}

async function mountIn(windowKind: 'main' | 'tray') {
  history.replaceState(null, '', windowKind === 'tray' ? '/index.html?window=tray' : '/index.html')
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(App, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flushPromises()
  await vi.dynamicImportSettled()
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  localStorage.clear()
  bridge = installBridgeDouble()
  // No service in these tests: every request fails at once.
  vi.spyOn(api, 'get').mockRejectedValue(new Error('offline'))
  vi.spyOn(api, 'post').mockRejectedValue(new Error('offline'))
})

afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('what each window shows', () => {
  it.each([
    ['tray', true, true, 'tray-popup', 'tray-popup'],
    ['tray', false, true, 'nothing', null],
    ['main', false, false, 'login', 'login-view'],
    ['main', true, false, 'setup-required', 'setup-wizard'],
    ['main', true, true, 'drive-manager', 'drive-manager'],
  ] as const)('%s window, signed in %s, set-up done %s → %s', async (kind, signedIn, setupDone, view, testId) => {
    if (signedIn) signIn()
    localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: setupDone }))
    const wrapper = await mountIn(kind)
    expect(wrapper.attributes('data-view')).toBe(view)
    if (testId) expect(wrapper.find(`[data-testid="${testId}"]`).exists()).toBe(true)
    else expect(wrapper.text()).toBe('')
    expect(wrapper.find('[data-testid="maintenance-modal"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a signed-out tray window hides itself and shows the main window', async () => {
    const wrapper = await mountIn('tray')
    const names = bridge.names().filter((n) => n === 'hide_tray_window' || n === 'show_main_window')
    expect(names.slice(0, 2)).toEqual(['hide_tray_window', 'show_main_window'])
    wrapper.unmount()
  })

  it('completing set-up shows the drive manager without a reload', async () => {
    signIn()
    const wrapper = await mountIn('main')
    // Through the steps as a user who declines sync and skips the vault.
    for (const step of ['wizard-continue', 'decline', 'wizard-continue', 'skip', 'wizard-continue', 'complete-setup']) {
      const sel = step === 'decline' ? '[data-decision=decline]' : step === 'skip' ? '[data-vault=skip]' : `[data-testid="${step}"]`
      await wrapper.get(sel).trigger('click')
      await flushPromises()
    }
    await vi.dynamicImportSettled()
    expect(wrapper.attributes('data-view')).toBe('drive-manager')
    expect(wrapper.get('[data-testid="signed-in-user"]').text()).toContain('Ada Lovelace')
    expect(useSettingsStore().isInitialSetupCompleted).toBe(true)
    wrapper.unmount()
  })
})

describe('main-window duties', () => {
  it('a menu URL opens one browser page in the main window, none without a URL, none from the tray', async () => {
    signIn()
    const tray = await mountIn('tray')
    const main = await mountIn('main')
    emitLocal('menu-open-url', 'https://korvantis.example/help')
    emitLocal('menu-open-url', '')
    emitLocal('menu-open-url', null)
    await flushPromises()
    expect(bridge.calls.filter((c) => c.plugin === 'opener')).toEqual([
      { plugin: 'opener', op: 'open', args: { url: 'https://korvantis.example/help' } },
    ])
    tray.unmount()
    main.unmount()
  })

  it('back online, the main window starts exactly one reconcile when sync is set up', async () => {
    signIn()
    localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true }))
    setActivePinia(createPinia())
    const wrapper = await mountIn('main')
    const sync = useSyncStore()
    Object.assign(sync, { syncEnabled: true, wizardCompleted: true, syncRoot: '/home/ada/Korvantis' })
    const reconcile = vi.spyOn(sync.engine, 'triggerReconcile')
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    window.dispatchEvent(new Event('offline'))
    window.dispatchEvent(new Event('online'))
    expect(reconcile).toHaveBeenCalledTimes(1)
    expect(info).toHaveBeenCalledWith('[App] Network back online. Reconnecting services...')
    expect(warn).toHaveBeenCalledWith('[App] Network offline. Disconnecting realtime socket...')
    wrapper.unmount()
  })

  it('tells the core the sign-in state as it changes', async () => {
    signIn()
    const wrapper = await mountIn('main')
    const states = () => bridge.calls.filter((c) => c.cmd === 'set_auth_state').map((c) => c.args.authenticated)
    expect(states()).toContain(true)
    window.dispatchEvent(new StorageEvent('storage', { key: 'korvantis_auth_token', newValue: null }))
    await flushPromises()
    expect(states().at(-1)).toBe(false)
    expect(wrapper.attributes('data-view')).toBe('login')
    wrapper.unmount()
  })
})
