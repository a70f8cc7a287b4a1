// @vitest-environment node
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { describe, expect, it, vi } from 'vitest'
import { createThumbnailCache, type CacheDeps, type FetchAnswer } from './thumbnailCache'
import { createThumbnailStore, DB_NAME, STORE, type ThumbnailStore } from './thumbnailStore'

const png = (n = 4) => new Blob([new Uint8Array(n).fill(1)], { type: 'image/png' })
const noStore: ThumbnailStore = { read: async () => null, write: async () => {}, removeHash: async () => {}, ready: async () => false }

function setup(over: Partial<CacheDeps> = {}) {
  let urls = 0
  const revoked: string[] = []
  let clock = 1_000_000
  const fetchPreviewPath = vi.fn(async (): Promise<FetchAnswer> => ({ type: 'image/png', blob: png() }))
  const fetchUrl = vi.fn(async (): Promise<FetchAnswer> => ({ type: 'image/png', blob: png() }))
  const cache = createThumbnailCache({
    fetchPreviewPath,
    fetchUrl,
    isForeignUrl: (u) => u.startsWith('https://cdn.'),
    store: noStore,
    now: () => clock,
    createObjectURL: () => `blob:${++urls}`,
    revokeObjectURL: (u) => void revoked.push(u),
    ...over,
  })
  return { cache, fetchPreviewPath, fetchUrl, revoked, tick: (ms: number) => (clock += ms) }
}

describe('thumbnail cache', () => {
  it('never asks for an entry without a hash', async () => {
    const { cache, fetchPreviewPath, fetchUrl } = setup()
    expect(await cache.loadThumbnail({ thumbnail_url: 'https://cdn.x/a.png', has_thumbnail: true })).toBeNull()
    expect(cache.getThumbnailUrl({ thumbnail_url: 'https://cdn.x/a.png' })).toBeNull()
    expect(fetchPreviewPath).not.toHaveBeenCalled()
    expect(fetchUrl).not.toHaveBeenCalled()
  })

  it('shares one load between callers and keeps at most 8 fetches in flight, in arrival order', async () => {
    const gates: Array<() => void> = []
    const order: string[] = []
    let inFlight = 0
    let peak = 0
    const fetchPreviewPath = vi.fn(async (hash: string) => {
      order.push(hash)
      inFlight++
      peak = Math.max(peak, inFlight)
      await new Promise<void>((go) => gates.push(go))
      inFlight--
      return { type: 'image/png', blob: png() }
    })
    const { cache } = setup({ fetchPreviewPath })
    const loads = Array.from({ length: 12 }, (_, i) => cache.loadThumbnail({ hash: `h${i}` }))
    const twin = cache.loadThumbnail({ hash: 'h0' })
    await vi.waitFor(() => expect(order).toHaveLength(8))
    while (gates.length) {
      gates.shift()!()
      await new Promise((r) => setTimeout(r, 0))
    }
    const urls = await Promise.all(loads)
    expect(await twin).toBe(urls[0])
    expect(peak).toBe(8)
    expect(order).toEqual(Array.from({ length: 12 }, (_, i) => `h${i}`))
    expect(fetchPreviewPath).toHaveBeenCalledTimes(12)
  })

  it('blocks a non-picture answer until cleared, and a failed request for 20 s', async () => {
    const { cache, fetchPreviewPath, tick } = setup()
    fetchPreviewPath.mockResolvedValueOnce({ type: 'application/json', blob: new Blob(['{}']) })
    expect(await cache.loadThumbnail({ hash: 'j' })).toBeNull()
    tick(60_000)
    expect(cache.hasFailed({ hash: 'j' })).toBe(true)
    cache.clearFailed('j')
    expect(await cache.loadThumbnail({ hash: 'j' })).toMatch(/^blob:/)

    fetchPreviewPath.mockRejectedValueOnce(new Error('503'))
    expect(await cache.loadThumbnail({ hash: 'k' })).toBeNull()
    expect(await cache.loadThumbnail({ hash: 'k' })).toBeNull()
    expect(fetchPreviewPath).toHaveBeenCalledTimes(3)
    tick(20_001)
    expect(cache.hasFailed({ hash: 'k' })).toBe(false)
    expect(await cache.loadThumbnail({ hash: 'k' })).toMatch(/^blob:/)
  })

  it('releases the first object URL when the 251st thumbnail is put', async () => {
    const { cache, revoked } = setup()
    for (let i = 0; i < 251; i++) await cache.loadThumbnail({ hash: `p${i}` })
    expect(revoked).toEqual(['blob:1'])
  })

  it('hands out foreign URLs directly, never the service’s own, and falls back to the preview path', async () => {
    const { cache, fetchUrl, fetchPreviewPath } = setup()
    const cdn = { hash: 'c', thumbnail_url: 'https://cdn.x/c.png' }
    expect(cache.getThumbnailUrl(cdn)).toBe('https://cdn.x/c.png')
    expect(cache.getThumbnailUrl({ hash: 's', thumbnail_url: 'http://127.0.0.1/api/client/v1/drive/entries/s/preview' })).toBeNull()
    cache.setOverride('c', 'https://cdn.x/new.png?v=1')
    expect(cache.getThumbnailUrl(cdn)).toBe('https://cdn.x/new.png?v=1&t=1000000')
    cache.markDirectUrlFailed('https://cdn.x/new.png?v=1')
    expect(cache.getThumbnailUrl(cdn)).toBeNull()
    fetchUrl.mockRejectedValueOnce(new Error('403'))
    expect(await cache.loadThumbnail(cdn)).toMatch(/^blob:/)
    expect(fetchUrl).toHaveBeenCalledWith('https://cdn.x/c.png')
    expect(fetchPreviewPath).toHaveBeenCalledWith('c', true)
  })

  it('invalidates exactly one hash, not hashes that share its beginning', async () => {
    const { cache, revoked } = setup()
    const a = await cache.loadThumbnail({ hash: 'ab' })
    const b = await cache.loadThumbnail({ hash: 'abc' })
    await cache.loadThumbnail({ hash: 'ab', thumbnail_version: 2 })
    cache.invalidateThumbnail('ab')
    expect(revoked).toContain(a)
    expect(revoked).not.toContain(b)
    expect(cache.getThumbnailUrl({ hash: 'abc' })).toBe(b)
  })

  it('shows a stored picture without a request', async () => {
    const store: ThumbnailStore = { ...noStore, read: async (key) => (key === 'st:3' ? png() : null) }
    const { cache, fetchPreviewPath } = setup({ store })
    expect(await cache.loadThumbnail({ hash: 'st', thumbnail_version: 3 })).toMatch(/^blob:/)
    expect(fetchPreviewPath).not.toHaveBeenCalled()
  })
})

describe('persistent thumbnail store', () => {
  const record = (i: number) => ({ key: `h${i}`, hash: `h${i}`, blob: png(), mime: 'image/png', size: 4, timestamp: i })

  it('prunes the oldest 101 when a write brings it to 1,001, and removes every version of a hash', async () => {
    const factory = new IDBFactory()
    const store = createThumbnailStore(factory)
    const db = await new Promise<IDBDatabase>((ok) => {
      void store.ready().then(() => {
        const r = factory.open(DB_NAME, 2)
        r.onsuccess = () => ok(r.result)
      })
    })
    const tx = db.transaction(STORE, 'readwrite')
    for (let i = 1; i <= 1000; i++) tx.objectStore(STORE).put(record(i))
    await new Promise((ok) => (tx.oncomplete = ok))
    await store.write(record(1001))
    const left = await new Promise<IDBValidKey[]>((ok) => {
      const r = db.transaction(STORE).objectStore(STORE).getAllKeys()
      r.onsuccess = () => ok(r.result)
    })
    expect(left).toHaveLength(900)
    expect(left).not.toContain('h101')
    expect(left).toContain('h102')
    await store.write({ ...record(5000), key: 'h500:2', hash: 'h500' })
    await store.removeHash('h500')
    expect(await store.read('h500')).toBeNull()
    expect(await store.read('h500:2')).toBeNull()
    expect(await store.read('h501')).not.toBeNull()
    db.close()
  })

  it('recreates an older layout', async () => {
    const factory = new IDBFactory()
    await new Promise<void>((ok) => {
      const r = factory.open(DB_NAME, 1)
      r.onupgradeneeded = () => r.result.createObjectStore(STORE, { keyPath: 'id' })
      r.onsuccess = () => (r.result.close(), ok())
    })
    const store = createThumbnailStore(factory)
    await store.write(record(1))
    expect(await store.read('h1')).not.toBeNull()
  })

  it('turns itself off when opening stalls, and a cache without it still loads', async () => {
    const stalled = { open: () => ({}) as IDBOpenDBRequest } as unknown as IDBFactory
    const store = createThumbnailStore(stalled, { open: 30, read: 30 })
    expect(await store.read('x')).toBeNull()
    expect(await store.ready()).toBe(false)
    const { cache } = setup({ store })
    expect(await cache.loadThumbnail({ hash: 'net' })).toMatch(/^blob:/)
  })
})
