import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { api } from '../api/client'
import i18n from '../i18n'
import { STORAGE_KEYS } from '../lib/storage'
import { useMaintenanceStore } from '../stores/maintenance'
import MaintenanceModal from './MaintenanceModal.vue'

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  // The sign-in store fetches the client settings when it is made.
  vi.spyOn(api, 'get').mockResolvedValue({ data: {} })
})

afterEach(() => {
  useMaintenanceStore().$dispose()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function modal(signedIn: boolean) {
  if (signedIn) localStorage.setItem(STORAGE_KEYS.token, '1|t')
  setActivePinia(createPinia())
  const m = useMaintenanceStore()
  const w = mount(MaintenanceModal, { global: { plugins: [i18n] } })
  return { m, w }
}

describe('maintenance modal', () => {
  it('announced maintenance shows the badge, the announcement, a countdown and its bar', async () => {
    const { m, w } = modal(true)
    m.setUnderMaintenance(true, 'Moving racks', 40)
    await vi.advanceTimersByTimeAsync(10_000)
    const dialog = w.get('[data-testid=maintenance-modal]')
    expect(dialog.attributes('data-form')).toBe('maintenance')
    expect(w.get('[data-testid=maintenance-badge]').text()).toBe('Maintenance in Progress')
    expect(w.get('[data-testid=maintenance-announcement]').text()).toContain('Moving racks')
    expect(dialog.text()).toContain('Estimated completion in 30 seconds')
    expect((w.get('.bg-primary.transition-all').element as HTMLElement).style.width).toBe('75%')
  })

  it.each([
    ['signed in', true, 'unreachable'],
    ['signed out', false, null],
  ])('an unreachable service %s shows %s', async (_name, signedIn, form) => {
    const { m, w } = modal(signedIn)
    m.setUnreachable(true)
    await nextTick()
    const dialog = w.find('[data-testid=maintenance-modal]')
    expect(dialog.exists() ? dialog.attributes('data-form') : null).toBe(form)
    if (form) {
      expect(dialog.text()).toContain("Can't Reach Korvantis")
      // The reachability failure is the form itself, not a red line under it.
      expect(dialog.find('.text-red-400').exists()).toBe(false)
    }
  })

  it('maintenance wins over unreachability, and its failed check shows in red', async () => {
    const { m, w } = modal(true)
    m.setUnderMaintenance(true)
    m.setUnreachable(true)
    await nextTick()
    expect(w.get('[data-testid=maintenance-modal]').attributes('data-form')).toBe('maintenance')
    expect(w.get('.text-red-400').text()).toBe('Could not reach server. Please check your network connection.')
  })
})
