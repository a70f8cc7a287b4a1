// The window's realtime client with the real channel library, stores and
// service client, against the local service's broadcast channel.

import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { useAuthStore } from '../stores/auth'
import { useDriveStore } from '../stores/drive'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { configFor, startService, useConfig, type TestService } from '../testing/service'
import { realtime } from './realtime'

let service: TestService
let bridge: BridgeDouble
const EMAIL = 'rt@example.test'
const PASSWORD = 'correct horse'
const TREE = 'GET /api/client/v1/drive/tree'

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url))
}, 30_000)

afterAll(async () => {
  realtime.disconnect()
  bridge?.uninstall()
  await service?.close()
})

beforeEach(async () => {
  realtime.disconnect()
  realtime.timing = { graceMs: 10_000, pollingMs: 20_000, debounceMs: 350 }
  localStorage.clear()
  bridge = installBridgeDouble()
  await service.harness.reset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  return () => vi.restoreAllMocks()
})

const counts = async () => (await service.harness.requests()).counts
const subscribed = async (userId: number) =>
  (await service.harness.realtime()).connections.filter((c) => c.channels.includes(`private-user.${userId}`)).length

async function signedInWithChannel() {
  const seeded = await service.harness.seed({ user: { email: EMAIL, password: PASSWORD }, entries: [{ name: 'Existing' }] })
  setActivePinia(createPinia())
  const auth = useAuthStore()
  await auth.fetchAppSettings()
  expect(await auth.login(EMAIL, PASSWORD)).toBe(true)
  const drive = useDriveStore()
  await drive.fetchFolders(null)
  await vi.waitFor(() => expect(realtime.isConnected.value).toBe(true), { timeout: 20_000 })
  await vi.waitFor(async () => expect(await subscribed(seeded.user.id)).toBe(1), { timeout: 20_000 })
  const token = auth.token!
  return { auth, drive, userId: seeded.user.id, token }
}

describe('realtime against the local service', () => {
  it('a folder made elsewhere reaches the open drive view once, even among a burst of events', async () => {
    const { drive, userId, token } = await signedInWithChannel()
    await service.harness.clearRequests()
    // The change and nine more events, all at once: a burst.
    const [made] = await Promise.all([
      service.call('POST', 'drive/folders', token, { name: 'From elsewhere' }),
      ...Array.from({ length: 9 }, (_, i) => service.harness.publish(userId, 'DriveEntryUpdated', { id: i })),
    ])
    expect(made.status).toBeLessThan(300)
    await vi.waitFor(() => expect(drive.driveFolders.map((f) => f.name)).toContain('From elsewhere'), { timeout: 15_000 })
    await new Promise((r) => setTimeout(r, 800))
    expect((await counts())[TREE]).toBe(1)
  })

  it('a dropped channel polls after the grace period, and its return stops the polling', async () => {
    const { userId } = await signedInWithChannel()
    realtime.timing = { graceMs: 600, pollingMs: 400, debounceMs: 50 }
    await service.harness.setRealtime({ accepting: false })
    await vi.waitFor(() => expect(realtime.isConnected.value).toBe(false), { timeout: 5_000 })
    await service.harness.clearRequests()
    await vi.waitFor(async () => expect((await counts())[TREE] ?? 0).toBeGreaterThanOrEqual(2), { timeout: 10_000 })
    await service.harness.setRealtime({ accepting: true })
    // The channel client retries by itself.
    await vi.waitFor(() => expect(realtime.isConnected.value).toBe(true), { timeout: 30_000 })
    await vi.waitFor(async () => expect(await subscribed(userId)).toBe(1), { timeout: 10_000 })
    await new Promise((r) => setTimeout(r, 100))
    await service.harness.clearRequests()
    await new Promise((r) => setTimeout(r, 1_500))
    expect((await counts())[TREE] ?? 0).toBe(0)
  }, 60_000)

  it('a revoked session signs out; afterwards the channel is closed and nothing polls', async () => {
    const { auth, userId } = await signedInWithChannel()
    realtime.timing = { graceMs: 200, pollingMs: 200, debounceMs: 20 }
    const tokenId = Number(auth.token!.split('|')[0])
    await service.harness.revoke({ token_id: tokenId })
    await vi.waitFor(() => expect(auth.isAuthenticated).toBe(false), { timeout: 10_000 })
    await vi.waitFor(async () => expect(await subscribed(userId)).toBe(0), { timeout: 10_000 })
    await service.harness.clearRequests()
    await new Promise((r) => setTimeout(r, 1_500))
    expect(Object.keys(await counts()).filter((k) => k.includes('/drive/') || k.endsWith('/user'))).toEqual([])
    expect(realtime.pollingTimer).toBeNull()
  })
})
