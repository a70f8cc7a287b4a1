// Rules of the transfer queue with the upload engine replaced by a controllable
// double: limits, order, collisions, batch reports, cancelling and naming.

import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'

interface Call {
  name: string
  signal?: AbortSignal
  behaviour?: string
  progress?: (sent: number, total: number | undefined, speed: number) => void
  finish(result?: unknown): void
  fail(error: unknown): void
}
const calls: Call[] = []

vi.mock('@korvantis/upload-core', async (original) => {
  const real = await original<typeof import('@korvantis/upload-core')>()
  return {
    ...real,
    uploadFile: (request: { source: { name: string }; signal?: AbortSignal; collisionBehavior?: string; onProgress?: Call['progress'] }) =>
      new Promise((finish, fail) => {
        request.signal?.addEventListener('abort', () => fail(new real.RequestCancelledError(String(request.signal?.reason))))
        calls.push({ name: request.source.name, signal: request.signal, behaviour: request.collisionBehavior, progress: request.onProgress, finish: (r) => finish(r ?? { entry: { id: 1 } }), fail })
      }),
  }
})

const { useUploaderStore, COLLISION_KEY } = await import('./uploader')
const { useDriveStore } = await import('./drive')
const { useSettingsStore } = await import('./settings')
const { safeRelativePath, timeLeft } = await import('../lib/transfers/queue')
const { progressOf } = await import('../lib/transfers/view')

let bridge: BridgeDouble
const tick = () => new Promise((r) => setTimeout(r, 0))
const files = (...names: string[]) => names.map((n) => new File(['x'], n))
const notifications = () => bridge.calls.filter((c) => c.plugin === 'notification' && c.op === 'notify').map((c) => (c.args as { options: { title: string; body: string } }).options)

beforeEach(() => {
  localStorage.clear()
  calls.length = 0
  bridge = installBridgeDouble({ 'notification.is_permission_granted': () => true, 'notification.notify': () => 1 })
  setActivePinia(createPinia())
  useSettingsStore().maxConcurrentTransfers = 3
})

describe('the queue', () => {
  it('starts the oldest items up to the limit, and each end starts the next', async () => {
    const store = useUploaderStore()
    await store.addFiles(files('a', 'b'), { id: 9 })
    await store.addFiles(files('c', 'd', 'e'), { id: 9 })
    await tick()
    expect(calls.map((c) => c.name)).toEqual(['b', 'a', 'e'])
    expect(store.queue.map((i) => i.name)).toEqual(['c', 'd', 'e', 'a', 'b'])
    calls[0]!.finish()
    await vi.waitFor(() => expect(calls.map((c) => c.name)).toEqual(['b', 'a', 'e', 'd']))
    expect(store.queue.find((i) => i.name === 'b')?.status).toBe('completed')
  })

  it('a finished upload shows all its bytes, though its last reports came faster than the list shows them', async () => {
    const store = useUploaderStore()
    await store.addFiles([new File([new Uint8Array(1000)], 'big')], { id: 9 })
    await tick()
    for (const sent of [100, 600, 1000]) calls[0]!.progress!(sent, 1000, 5000)
    calls[0]!.finish()
    await vi.waitFor(() => expect(store.queue[0]?.status).toBe('completed'))
    expect(progressOf(store.queue[0]!)).toMatchObject({ transferred: 1000, total: 1000, percent: '100%' })
  })

  it('a collision in the shown folder asks once; "don\'t ask again" answers the next without a dialog', async () => {
    const drive = useDriveStore()
    drive.currentFolder = { id: 4, name: 'Here' } as never
    drive.folders = [{ id: 5, name: 'Photos' }] as never
    drive.files = []
    const store = useUploaderStore()
    const picked = files('x.jpg', 'y.jpg').map((f) => Object.defineProperty(f, 'webkitRelativePath', { value: `Photos/${f.name}` }))
    const adding = store.addFiles(picked, { id: '4' })
    await tick()
    expect(store.collisionModalOpen).toBe(true)
    expect(store.collisionConflicts).toEqual(['Photos'])
    store.resolveCollision('skip', true)
    await adding
    await tick()
    expect(calls.map((c) => c.behaviour)).toEqual(['skip', 'skip'])
    expect(localStorage.getItem(COLLISION_KEY)).toBe('skip')

    await store.addFiles(files('Photos'), { id: 4 })
    expect(store.collisionModalOpen).toBe(false)
    // Another folder than the shown one is never asked about.
    localStorage.removeItem(COLLISION_KEY)
    await store.addFiles(files('Photos'), { id: 77 })
    expect(store.collisionModalOpen).toBe(false)
  })

  it('reports a batch once: a skipped single file, a batch with failures', async () => {
    const store = useUploaderStore()
    await store.addFiles(files('one.txt'), null)
    await tick()
    calls[0]!.finish({ skipped: true })
    await vi.waitFor(() => expect(notifications()).toEqual([{ title: 'Upload Skipped', body: '"one.txt" was skipped (duplicate).', icon: 'app-icon.png' }]))
    expect(store.queue[0]!.status).toBe('skipped')

    useSettingsStore().maxConcurrentTransfers = 6
    calls.length = 0
    await store.addFiles(files(...Array.from({ length: 10 }, (_, i) => `f${i}`)), null)
    for (let round = 0; calls.length < 10 && round < 50; round++) {
      await tick()
      for (const c of calls.splice(0)) (c.name === 'f3' || c.name === 'f7' ? c.fail(new Error('boom')) : c.finish())
      calls.length = 0
      if (store.queue.every((i) => i.status !== 'queued' && i.status !== 'transferring')) break
    }
    await vi.waitFor(() => expect(notifications()).toHaveLength(2))
    expect(notifications()[1]).toMatchObject({ title: 'Upload Finished with Errors', body: '8 uploaded, 2 failed' })
    expect(store.queue.filter((i) => i.status === 'failed').map((i) => i.error)).toEqual(['boom', 'boom'])
  })

  it('cancelling removes the item at once; cancel all keeps only finished ones', async () => {
    const store = useUploaderStore()
    useSettingsStore().maxConcurrentTransfers = 2
    await store.addFiles(files('wait', 'run', 'done'), null)
    await tick()
    calls.find((c) => c.name === 'done')!.finish()
    await vi.waitFor(() => expect(store.queue.find((i) => i.name === 'done')?.status).toBe('completed'))
    const running = store.queue.find((i) => i.name === 'run')!
    const signal = calls.find((c) => c.name === 'run')!.signal!
    store.cancelTransfer(running.id)
    expect(store.queue.some((i) => i.name === 'run')).toBe(false)
    expect(signal.aborted).toBe(true)
    await tick()
    expect(store.queue.find((i) => i.name === 'wait')?.status).toBe('transferring')
    store.cancelAll()
    expect(store.queue.map((i) => i.name)).toEqual(['done'])
  })

  it('a failed picked file keeps its file for a retry', async () => {
    const store = useUploaderStore()
    await store.addFiles(files('again.txt'), null)
    await tick()
    calls[0]!.fail(new Error('Network Error'))
    await vi.waitFor(() => expect(store.queue[0]!.status).toBe('failed'))
    await store.retryTransfer(store.queue[0]!)
    await vi.waitFor(() => expect(calls).toHaveLength(2))
    expect(store.queue[0]!.status).toBe('transferring')
  })

  it('names downloads of several entries and archives', async () => {
    const settings = useSettingsStore()
    settings.defaultDownloadPath = '/home/u/Downloads'
    settings.askWhereToSave = false
    const store = useUploaderStore()
    // The downloads start at once and fail without a service; only their names matter here.
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await store.downloadEntries([{ id: 1, name: 'a' }, { id: 2, name: 'b' }, { id: 3, name: 'c', type: 'folder' }])
    await store.downloadAsZip([{ id: 1, name: 'Report', size: 5 }])
    await store.downloadFile({ id: 7, name: '../../etc/passwd' })
    expect(store.queue.map((i) => [i.name, i.localPath])).toEqual([
      ['.._.._etc_passwd', '/home/u/Downloads/.._.._etc_passwd'],
      ['Report.zip', '/home/u/Downloads/Report.zip'],
      ['3 items', '/home/u/Downloads'],
    ])
    expect(store.queue[2]!.isFolder).toBe(true)
  })

  it.each([
    ['/home/u/Downloads', '/home/u/Downloads/Report.pdf'],
    ['', 'Report.pdf'],
  ])('asked where to save, the dialog opens in the download folder %j', async (folder, defaultPath) => {
    const settings = useSettingsStore()
    settings.defaultDownloadPath = folder
    settings.askWhereToSave = true
    await useUploaderStore().downloadFile({ id: 7, name: 'Report.pdf' })
    expect(bridge.calls.filter((c) => c.plugin === 'dialog' && c.op === 'save').map((c) => (c.args as { defaultPath: string }).defaultPath)).toEqual([defaultPath])
  })
})

describe('queue texts and names', () => {
  it.each([
    [100, 0, undefined],
    [0, 10, undefined],
    [420, 10, '42s'],
    [1850, 10, '3m 5s'],
    [7_800 * 10, 10, '2h 10m'],
  ])('time left for %d bytes at %d B/s', (bytes, speed, text) => expect(timeLeft(bytes, speed)).toBe(text))

  it.each([
    ['Folder/sub/x.txt', 'Folder/sub/x.txt'],
    ['\\Folder\\x.txt', 'Folder/x.txt'],
    ['/abs/x', 'abs/x'],
    ['../x', null],
    ['a/../../x', null],
    ['a/./x', null],
    ['a//x', null],
    ['', null],
    ['a\0b', null],
  ])('record name %j', (name, path) => expect(safeRelativePath(name)).toBe(path))
})
