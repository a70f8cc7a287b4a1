import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { syncRecordKey } from '../lib/sync/manifest'
import { api } from '../api/client'
import { useDesktopTour } from '../composables/drive/desktopTour'
import i18n from '../i18n'
import { useSettingsStore } from '../stores/settings'
import { installBridgeDouble } from '../testing/bridgeDouble'
import FullDriveManager from './FullDriveManager.vue'

let wrapper: VueWrapper | null = null

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('korvantis_auth_token', '1|secret')
  localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 1, email: 'ada@example.test' }))
  installBridgeDouble()
  // No service: every request fails at once and the window shows its caches.
  vi.spyOn(api, 'get').mockRejectedValue(new Error('offline'))
  vi.spyOn(api, 'post').mockRejectedValue(new Error('offline'))
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

async function mountManager(settings: Record<string, unknown> = {}, syncEnabled = false) {
  // The signed-in account's own settings and sync record.
  localStorage.setItem('korvantis_app_settings', JSON.stringify({ accounts: { 1: { isInitialSetupCompleted: true, ...settings } } }))
  localStorage.setItem(syncRecordKey('1'), JSON.stringify({ version: 1, syncEnabled, entries: {} }))
  setActivePinia(createPinia())
  wrapper = mount(FullDriveManager, { global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const overlay = () => document.querySelector('[data-tour-overlay]')
const q = (selector: string) => overlay()?.querySelector(selector) ?? null
const text = (selector: string) => q(selector)?.textContent ?? null
const buttons = () => [...(overlay()?.querySelectorAll('[data-tour-button]') ?? [])].map((b) => b.textContent)
const click = async (el: Element | null) => {
  expect(el).not.toBeNull()
  ;(el as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }))
  await flushPromises()
}
const press = async (key: string) => {
  document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
  await flushPromises()
}
const completedMark = () => JSON.parse(localStorage.getItem('korvantis_app_settings') ?? '{}').accounts?.[1]?.hasCompletedDesktopTour

describe('the drive manager tour', () => {
  it('starts once after the window settles, walks the steps whose elements exist, and is remembered when finished', async () => {
    await mountManager()
    await vi.advanceTimersByTimeAsync(600)
    expect(overlay()).toBeNull()
    await vi.advanceTimersByTimeAsync(200)
    expect(overlay()).not.toBeNull()
    expect(useDesktopTour().tourOpen.value).toBe(true)

    // With sync off, its step is left out and the counter counts what is shown.
    expect(text('.korvantis-tour-header .korvantis-tour-step-badge')).toBe('Step 1 of 4')
    expect(q('.korvantis-tour-step-badge .korvantis-tour-step-dot')).not.toBeNull()
    expect(text('.korvantis-tour-title-text')).toBe('🗂️ Your Drive')
    expect(text('.korvantis-tour-description')).toBe(i18n.global.t('desktop_tour.steps.nav_desc'))
    expect(buttons()).toEqual(['Next →'])

    // A click on the dimmed page neither closes the tour nor reaches the page.
    const pageClick = vi.fn()
    window.addEventListener('click', pageClick)
    await click(overlay())
    window.removeEventListener('click', pageClick)
    expect(overlay()).not.toBeNull()
    expect(pageClick).not.toHaveBeenCalled()

    await click(q('[data-tour-button="next"]'))
    expect(text('.korvantis-tour-step-badge')).toBe('Step 2 of 4')
    expect(text('.korvantis-tour-title-text')).toBe('⚡ Quick Actions')
    expect(buttons()).toEqual(['← Back', 'Next →'])
    await click(q('[data-tour-button="prev"]'))
    expect(text('.korvantis-tour-title-text')).toBe('🗂️ Your Drive')
    expect(completedMark()).not.toBe(true)

    await press('ArrowRight')
    await click(q('[data-tour-button="next"]'))
    expect(text('.korvantis-tour-title-text')).toBe('📦 Transfers & Activity')
    await click(q('[data-tour-button="next"]'))
    expect(text('.korvantis-tour-step-badge')).toBe('Step 4 of 4')
    expect(text('.korvantis-tour-title-text')).toBe('⚙️ Settings')
    expect(buttons()).toEqual(['← Back', 'Get Started ✓'])
    await click(q('[data-tour-button="next"]'))
    expect(overlay()).toBeNull()
    expect(useDesktopTour().tourOpen.value).toBe(false)
    expect(useSettingsStore().hasCompletedDesktopTour).toBe(true)
    expect(completedMark()).toBe(true)
  })

  it('with sync on, its status in the sidebar is the first step', async () => {
    await mountManager({}, true)
    await vi.advanceTimersByTimeAsync(800)
    expect(text('.korvantis-tour-header .korvantis-tour-step-badge')).toBe('Step 1 of 5')
    expect(text('.korvantis-tour-title-text')).toBe('🔄 Two-Way Sync')
  })

  it('highlights the step element with the overlay colour, padding and corners', async () => {
    await mountManager()
    const nav = document.querySelector('[data-tour="desktop-sidebar-nav"]') as HTMLElement
    nav.getBoundingClientRect = () => ({ top: 100, left: 20, width: 200, height: 300, right: 220, bottom: 400, x: 20, y: 100, toJSON: () => ({}) })
    await vi.advanceTimersByTimeAsync(700)
    const stage = q('.korvantis-tour-stage') as HTMLElement
    expect(stage.style.boxShadow).toContain('rgba(0, 0, 0, 0.72)')
    expect(stage.style.borderRadius).toBe('12px')
    expect([stage.style.top, stage.style.left, stage.style.width, stage.style.height]).toEqual(['92px', '12px', '216px', '316px'])
  })

  it.each([
    ['Escape', async () => press('Escape')],
    ['closing the window', async () => void wrapper?.unmount()],
  ])('ended early by %s it leaves the page', async (how, end) => {
    await mountManager()
    await vi.advanceTimersByTimeAsync(700)
    expect(overlay()).not.toBeNull()
    await end()
    if (how === 'closing the window') wrapper = null
    expect(overlay()).toBeNull()
    // Skipping counts as seen; a window that closes under the tour does not.
    expect(completedMark() === true).toBe(how === 'Escape')
  })

  it('does not come back once seen, but the sidebar button and a reset start it at any time', async () => {
    await mountManager({ hasCompletedDesktopTour: true })
    await vi.advanceTimersByTimeAsync(2000)
    expect(overlay()).toBeNull()

    await click(document.querySelector('[data-testid="sidebar-tour"]'))
    expect(text('.korvantis-tour-title-text')).toBe('🗂️ Your Drive')
    // Starting again while one runs replaces it: one overlay, back at the start.
    await click(q('[data-tour-button="next"]'))
    await useDesktopTour().startTour()
    expect(document.querySelectorAll('[data-tour-overlay]')).toHaveLength(1)
    expect(text('.korvantis-tour-step-badge')).toBe('Step 1 of 4')
    await press('Escape')

    await useDesktopTour().resetTour()
    expect(useSettingsStore().hasCompletedDesktopTour).toBe(false)
    expect(overlay()).not.toBeNull()
    await press('Escape')
    expect(useSettingsStore().hasCompletedDesktopTour).toBe(true)
  })

  it('with no step element on the page it says so and marks nothing', async () => {
    setActivePinia(createPinia())
    localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true }))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await useDesktopTour().startTour()
    expect(warn).toHaveBeenCalledWith('[DesktopTour] No tour targets found in DOM.')
    expect(overlay()).toBeNull()
    expect(useDesktopTour().tourOpen.value).toBe(false)
    expect(useSettingsStore().hasCompletedDesktopTour).toBe(false)
  })
})

describe('the selection bar', () => {
  it('downloads the selected entries one by one or as one archive', async () => {
    await mountManager({ hasCompletedDesktopTour: true })
    const { useDriveStore } = await import('../stores/drive')
    const { useUploaderStore } = await import('../stores/uploader')
    const drive = useDriveStore()
    const queue = useUploaderStore()
    const entries = vi.spyOn(queue, 'downloadEntries').mockResolvedValue()
    const zip = vi.spyOn(queue, 'downloadAsZip').mockResolvedValue()
    drive.files = [
      { id: 1, name: 'a.txt', type: 'text', size: 1 },
      { id: 2, name: 'b.txt', type: 'text', size: 2 },
      { id: 3, name: 'c.txt', type: 'text', size: 3 },
    ] as never
    drive.toggleSelection(1, true)
    drive.toggleSelection(3, true)
    await flushPromises()
    const bar = wrapper!.get('[data-testid=selection-bar]')
    await bar.get('[data-selection-action=download]').trigger('click')
    await bar.get('[data-selection-action=download-zip]').trigger('click')
    const names = (call: unknown[]) => (call[0] as { name: string }[]).map((e) => e.name)
    expect([entries.mock.calls.map(names), zip.mock.calls.map(names)]).toEqual([[['a.txt', 'c.txt']], [['a.txt', 'c.txt']]])
  })
})
