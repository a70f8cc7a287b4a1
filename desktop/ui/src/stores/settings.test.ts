import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeAnswer, type BridgeDouble } from '../testing/bridgeDouble'
import { useAuthStore } from './auth'
import { useSettingsStore } from './settings'

const KEY = 'korvantis_app_settings'
const failing: BridgeAnswer = () => Promise.reject('not available')
let bridge: BridgeDouble

function freshStore() {
  setActivePinia(createPinia())
  return useSettingsStore()
}

const stored = () => JSON.parse(localStorage.getItem(KEY)!)

beforeEach(() => {
  localStorage.clear()
  bridge = installBridgeDouble()
  document.documentElement.className = ''
})

describe('the stored record', () => {
  it('is written with the defaults when nothing is stored', () => {
    freshStore()
    expect(stored()).toMatchObject({
      defaultDownloadPath: null,
      isInitialSetupCompleted: false,
      notifyOnComplete: true,
      startMinimized: true,
      globalHotkey: 'CmdOrCtrl+Shift+U',
      maxConcurrentTransfers: 3,
      theme: 'dark',
      primaryColorTheme: 'indigo',
      seasonalEffectsEnabled: true,
      locale: 'en',
    })
    expect(Object.keys(stored())).toHaveLength(17)
  })

  it('an older record reads the defaults for missing keys and keeps keys it does not know', () => {
    localStorage.setItem(KEY, JSON.stringify({ theme: 'light', futureKey: { a: 1 } }))
    const s = freshStore()
    expect([s.theme, s.seasonalEffectsEnabled, s.primaryColorTheme]).toEqual(['light', true, 'indigo'])
    s.setAskWhereToSave(true)
    expect(stored()).toMatchObject({ theme: 'light', futureKey: { a: 1 }, askWhereToSave: true })
  })

  it('a record that does not parse is reported and the defaults are used', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    localStorage.setItem(KEY, '{not json')
    const s = freshStore()
    expect(s.theme).toBe('dark')
    expect(error).toHaveBeenCalled()
    error.mockRestore()
  })

  it.each([
    [0, 1],
    [9, 6],
    [4, 4],
    [-3, 1],
    [Number.NaN, 1],
  ])('setMaxConcurrentTransfers(%s) stores %s', (n, kept) => {
    const s = freshStore()
    s.setMaxConcurrentTransfers(n)
    expect(stored().maxConcurrentTransfers).toBe(kept)
  })

  it("follows the other window's change, and falls back to the defaults when the record is removed", () => {
    const main = freshStore()
    const tray = freshStore()
    main.setPrimaryColorTheme('crimson')
    const written = localStorage.getItem(KEY)
    window.dispatchEvent(new StorageEvent('storage', { key: KEY }))
    expect(tray.primaryColorTheme).toBe('crimson')
    expect(document.documentElement.getAttribute('data-theme')).toBe('crimson')
    // The window that follows writes nothing back.
    expect(localStorage.getItem(KEY)).toBe(written)
    localStorage.removeItem(KEY)
    window.dispatchEvent(new StorageEvent('storage', { key: KEY }))
    expect([tray.primaryColorTheme, tray.maxConcurrentTransfers, tray.theme]).toEqual(['indigo', 3, 'dark'])
  })
})

describe('theme', () => {
  it('"system" follows the system scheme at once', () => {
    const listeners: Array<() => void> = []
    const query = { matches: false, addEventListener: (_: string, fn: () => void) => listeners.push(fn) }
    vi.stubGlobal('matchMedia', () => query)
    try {
      const s = freshStore()
      s.setTheme('system')
      const root = document.documentElement
      expect(root.classList.contains('light')).toBe(true)
      query.matches = true
      listeners.forEach((fn) => fn())
      expect([root.classList.contains('dark'), root.classList.contains('light'), root.style.colorScheme]).toEqual([true, false, 'dark'])
    } finally {
      vi.unstubAllGlobals()
    }
  })
})

describe('start at login', () => {

  it.each<[string, Record<string, BridgeAnswer>, boolean, boolean]>([
    ['the command answers', { update_autostart: () => true }, true, true],
    ['the command fails and the facility works', { update_autostart: failing, 'autostart.enable': () => null, 'autostart.is_enabled': () => true }, true, true],
    ['both fail: the switch keeps what is really set', { update_autostart: failing, 'autostart.enable': failing }, true, false],
  ])('%s', async (_name, answers, enable, result) => {
    Object.assign(bridge.answers, answers)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = freshStore()
    await s.setLaunchOnStartup(enable)
    error.mockRestore()
    expect(s.launchOnStartup).toBe(result)
    expect(s.isAutostartLoading).toBe(false)
    expect(bridge.calls.find((c) => c.cmd === 'update_autostart')?.args).toEqual({ enable, startMinimized: true })
  })

  it('changing start-minimized while start at login is off calls no command', async () => {
    const s = freshStore()
    await s.setStartMinimized(false)
    expect(stored().startMinimized).toBe(false)
    expect(bridge.names()).not.toContain('update_autostart')
  })

  it('initAutostart takes the command answer, else the facility answer', async () => {
    bridge.answers.is_autostart_enabled = () => Promise.reject('no')
    bridge.answers['autostart.is_enabled'] = () => true
    const s = freshStore()
    await s.initAutostart()
    expect(s.launchOnStartup).toBe(true)
  })
})

describe('download folder', () => {
  it('fills an empty setting from the system folder without its trailing slash', async () => {
    bridge.answers['path.resolve_directory'] = () => '/home/ada/Downloads/'
    const s = freshStore()
    await s.initDefaultPath()
    expect(s.defaultDownloadPath).toBe('/home/ada/Downloads/Korvantis')
  })

  it("never replaces the user's own choice", async () => {
    bridge.answers['path.resolve_directory'] = () => '/home/ada/Downloads'
    const s = freshStore()
    s.setDownloadPath('/data/mine')
    await s.initDefaultPath()
    expect(s.defaultDownloadPath).toBe('/data/mine')
  })

  it('a reset without a system folder stores null', async () => {
    bridge.answers['path.resolve_directory'] = () => Promise.reject('no folder')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const s = freshStore()
    s.setDownloadPath('/data/mine')
    await s.resetDefaultPath()
    warn.mockRestore()
    expect(s.defaultDownloadPath).toBeNull()
  })
})

describe('the settings of each account', () => {
  const marks = (s: ReturnType<typeof useSettingsStore>) => [s.isInitialSetupCompleted, s.hasCompletedDesktopTour]

  it("a new account gets the first-run set-up and the tour; each keeps its own, and the machine's settings stay shared", () => {
    localStorage.setItem(KEY, JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true, defaultDownloadPath: '/home/ada/Downloads/Korvantis', theme: 'light' }))
    setActivePinia(createPinia())
    const auth = useAuthStore()
    // The first account to sign in after the upgrade keeps the setup it had.
    auth.user = { id: 1 }
    const s = useSettingsStore()
    expect(marks(s)).toEqual([true, true])
    auth.user = { id: 2 }
    expect([...marks(s), s.theme, s.defaultDownloadPath]).toEqual([false, false, 'light', '/home/ada/Downloads/Korvantis'])
    s.completeInitialSetup()
    auth.user = null
    auth.user = { id: 1 }
    expect(marks(s)).toEqual([true, true])
    expect(stored().accounts).toEqual({
      1: { isInitialSetupCompleted: true, hasCompletedDesktopTour: true },
      2: { isInitialSetupCompleted: true, hasCompletedDesktopTour: false },
    })
  })

  it('the setup from before goes to the account its sync record was bound to, whoever signs in first', () => {
    localStorage.setItem(KEY, JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true }))
    localStorage.setItem('korvantis_sync_manifest_v1', JSON.stringify({ accountId: '1', syncRootPath: '/home/ada/Korvantis', entries: {} }))
    setActivePinia(createPinia())
    const auth = useAuthStore()
    auth.user = { id: 2 }
    const s = useSettingsStore()
    expect(marks(s)).toEqual([false, false])
    auth.user = { id: 1 }
    expect(marks(s)).toEqual([true, true])
  })
})
