import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../api/client'
import i18n from '../i18n'
import { useAuthStore } from '../stores/auth'
import { useDriveStore } from '../stores/drive'
import { useMaintenanceStore } from '../stores/maintenance'
import { useUploaderStore } from '../stores/uploader'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import TrayPopupView from './TrayPopupView.vue'

let bridge: BridgeDouble
// A popup left mounted would still answer the window's keys in the next test.
enableAutoUnmount(afterEach)

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  bridge = installBridgeDouble()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  // No service in these tests: every request fails at once.
  vi.spyOn(api, 'get').mockRejectedValue(new Error('offline'))
  vi.spyOn(api, 'post').mockRejectedValue(new Error('offline'))
})

afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

function signIn(): void {
  const auth = useAuthStore()
  auth.$patch({ token: 'tok', user: { id: 1, email: 'ada@example.test', name: 'Ada', used_storage: 0, storage_limit: 0 } } as never)
  // The popup refreshes the recent files when it opens; the test holds them fixed.
  vi.spyOn(useDriveStore(), 'fetchRecent').mockResolvedValue(undefined as never)
}

const mountPopup = () => mount(TrayPopupView, { global: { plugins: [i18n] } })
const emitted = (event: string) => bridge.calls.filter((c) => c.plugin === 'event' && c.op === 'emit' && c.args.event === event)

describe('the tray popup', () => {
  it('opened while signed out hides itself and shows the main window', async () => {
    mountPopup()
    await flushPromises()
    expect(bridge.names().filter((n) => n.endsWith('_window'))).toEqual(['hide_tray_window', 'show_main_window'])
  })

  it('"Open Korvantis Folder" without a sync root or a download folder opens the main window', async () => {
    signIn()
    const popup = mountPopup()
    await flushPromises()
    bridge.calls.length = 0
    await popup.get('[data-testid="tray-open-folder"]').trigger('click')
    expect(bridge.names()).toEqual(['show_main_window'])
  })

  it('a row whose local file is gone shows the file in the drive manager instead', async () => {
    signIn()
    const entry = { id: 7, name: 'gone', extension: 'txt', size: 5, is_favorite: false }
    useDriveStore().$patch({ recentFiles: [entry] } as never)
    ;(useUploaderStore() as unknown as { queue: unknown[] }).queue = [
      { id: 'u1', name: 'gone.txt', size: 5, status: 'completed', direction: 'upload', completedAt: Date.now(), localPath: '/nowhere/gone.txt' },
    ]
    bridge.answers['fs.exists'] = () => false
    const popup = mountPopup()
    await flushPromises()
    const rows = popup.findAll('[data-testid="tray-activity-row"]')
    expect(rows).toHaveLength(1)
    await rows[0].trigger('click')
    await flushPromises()
    expect(bridge.calls.some((c) => c.cmd === 'show_in_folder')).toBe(false)
    expect(emitted('menu-show-file').map((c) => (c.args.payload as { id: unknown }).id)).toEqual([7])
  })

  it('Escape puts the popup away', async () => {
    signIn()
    mountPopup()
    await flushPromises()
    bridge.calls.length = 0
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(bridge.names().filter((n) => n.endsWith('_window'))).toEqual(['hide_tray_window'])
  })

  it('during maintenance says sync is paused for it, and asks again when it opens whether it is over', async () => {
    signIn()
    const maintenance = useMaintenanceStore()
    maintenance.setUnderMaintenance(true, 'Moving to new racks')
    const popup = mountPopup()
    await flushPromises()
    expect(popup.get('[data-testid=tray-maintenance]').text()).toContain('Moving to new racks')
    await popup.get('[data-testid=tray-tab-transfers]').trigger('click')
    expect(popup.get('[data-testid=tray-transfers-state]').text()).toBe('Paused for maintenance')
    // The status request of the refresh is answered: the service is back.
    vi.mocked(api.get).mockResolvedValue({ data: { maintenance_mode: false } })
    await popup.get('[data-testid=tray-refresh]').trigger('click')
    await flushPromises()
    expect(popup.find('[data-testid=tray-maintenance]').exists()).toBe(false)
    expect(popup.get('[data-testid=tray-transfers-state]').text()).toBe('Up to Date')
    maintenance.stopAutoCheck()
  })

  it('lists what the main window finished uploading, from the shared record', async () => {
    signIn()
    localStorage.setItem(
      'korvantis_finished_transfers',
      JSON.stringify([{ id: 'upload-1', name: 'holiday.jpg', size: 2048, status: 'completed', direction: 'upload', completedAt: Date.now(), localPath: '/home/u/holiday.jpg' }]),
    )
    const popup = mountPopup()
    await flushPromises()
    const rows = popup.findAll('[data-testid="tray-activity-row"]')
    expect(rows.map((r) => r.text())).toEqual([expect.stringContaining('holiday.jpg')])
    expect(rows[0].text()).toContain('Uploaded')
  })
})
