import { AxiosError, AxiosHeaders } from 'axios'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../api/client'
import { emitMaintenanceSignal } from '../lib/maintenanceSignal'
import { useMaintenanceStore } from './maintenance'

function answer(status: number, data: unknown = {}, headers: Record<string, string> = {}) {
  const config = { headers: new AxiosHeaders() } as never
  return new AxiosError('failed', 'ERR_BAD_RESPONSE', config, {}, { status, statusText: '', data, headers, config })
}

let get: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  get = vi.spyOn(api, 'get')
})

afterEach(() => {
  useMaintenanceStore().$dispose()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('status checks', () => {
  it.each([
    ['maintenance in the settings', () => Promise.resolve({ data: { maintenance_mode: true, maintenance_message: 'Moving racks' } }), false, { isUnderMaintenance: true, maintenanceMessage: 'Moving racks' }],
    ['a clean answer', () => Promise.resolve({ data: { maintenance_mode: false } }), true, { isUnderMaintenance: false, isUnreachable: false }],
    ['a 503 with a retry time', () => Promise.reject(answer(503, { message: 'Soon' }, { 'retry-after': '42' })), false, { isUnderMaintenance: true, maintenanceMessage: 'Soon', retryAfter: 42 }],
    ['another error status', () => Promise.reject(answer(500)), true, { isUnderMaintenance: false }],
    ['no answer', () => Promise.reject(new AxiosError('Network Error', 'ERR_NETWORK')), false, { isUnreachable: true, checkError: 'Could not reach server. Please check your network connection.' }],
  ])('%s', async (_name, reply, available, state) => {
    get.mockImplementation(reply as never)
    const m = useMaintenanceStore()
    expect(await m.checkStatus()).toBe(available)
    expect(m).toMatchObject({ ...state, isChecking: false })
    expect(get).toHaveBeenCalledWith('/api/client/v1/settings', { timeout: 8000 })
  })
})

describe('re-checks', () => {
  it('a 503 with Retry-After 5 counts down 5 s, re-checks then and at the 10 s minimum', async () => {
    get.mockRejectedValue(answer(503, {}, { 'Retry-After': '5' }))
    const m = useMaintenanceStore()
    emitMaintenanceSignal({ active: true, message: null, retryAfter: 5 })
    expect(m.countdownSeconds).toBe(5)
    await vi.advanceTimersByTimeAsync(4000)
    expect(m.countdownSeconds).toBe(1)
    expect(get).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1000)
    expect(get).toHaveBeenCalledTimes(1)
  })

  it('without a retry time it re-checks every 30 s until the service answers', async () => {
    get.mockRejectedValueOnce(answer(503)).mockResolvedValueOnce({ data: {} })
    const m = useMaintenanceStore()
    m.setUnderMaintenance(true)
    await vi.advanceTimersByTimeAsync(29_999)
    expect(get).toHaveBeenCalledTimes(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(get).toHaveBeenCalledTimes(1)
    expect(m.isUnderMaintenance).toBe(true)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(get).toHaveBeenCalledTimes(2)
    expect(m.isUnderMaintenance).toBe(false)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(get).toHaveBeenCalledTimes(2)
  })

  it('while unreachable it re-checks every 15 s, and any answered request ends it', async () => {
    get.mockRejectedValue(new AxiosError('Network Error', 'ERR_NETWORK'))
    const m = useMaintenanceStore()
    emitMaintenanceSignal({ active: false, unreachable: true })
    await vi.advanceTimersByTimeAsync(30_000)
    expect(get).toHaveBeenCalledTimes(2)
    emitMaintenanceSignal({ active: false })
    expect(m.isUnreachable).toBe(false)
    await vi.advanceTimersByTimeAsync(60_000)
    expect(get).toHaveBeenCalledTimes(2)
  })

  it('clearing unreachability keeps the re-check of a maintenance period', async () => {
    get.mockResolvedValue({ data: {} })
    const m = useMaintenanceStore()
    m.setUnderMaintenance(true, 'x')
    m.setUnreachable(false)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(get).toHaveBeenCalledTimes(1)
    expect(m.isUnderMaintenance).toBe(false)
  })
})
