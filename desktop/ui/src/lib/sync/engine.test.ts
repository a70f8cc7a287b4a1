import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { emptyDrive, memoryPorts } from '../../testing/memorySyncPorts'
import type { DrivePort } from './ports'
import { RESTING } from './context'
import { conflictedCopyName, SyncEngine } from './engine'
import { MOST_TRANSFERS, SMALL_TRANSFER_BYTES } from './executor'
import { SYNCING_BADGE_AFTER_MS } from './transfers'
import { syncRecordKey } from './manifest'
import type { DriveEntry } from './types'

beforeEach(() => localStorage.clear())
afterEach(() => vi.useRealTimers())

describe('conflicted copy names', () => {
  // 09:05 local time on a day whose UTC date is 2026-03-14.
  const at = new Date(2026, 2, 14, 9, 5)
  const date = at.toISOString().slice(0, 10)
  it.each([
    ['docs/report.txt', `docs/report (Conflicted Copy ${date} 9-5).txt`],
    ['README', `README (Conflicted Copy ${date} 9-5)`],
    ['v1.2/notes', `v1.2/notes (Conflicted Copy ${date} 9-5)`],
    ['archive.tar.gz', `archive.tar (Conflicted Copy ${date} 9-5).gz`],
  ])('%s → %s', (path, name) => {
    expect(conflictedCopyName(path, at)).toBe(name)
  })
})

describe('transfers', () => {
  const remote: DriveEntry = { id: 5, name: 'a.txt', type: 'text', extension: 'txt', size: 1, updated_at: 'u1' }
  const tree = { kind: 'root' as const, id: 'root', base: '/r', remoteRootId: null, direction: 'two_way' as const }

  it('a download that fails twice, then succeeds, ends completed after waits of 600 and 1,200 ms', async () => {
    vi.useFakeTimers()
    let calls = 0
    const ports = memoryPorts()
    const engine = new SyncEngine({
      ...ports,
      transfers: {
        ...ports.transfers,
        download: async (e, path, signal, progress) => {
          calls++
          if (calls < 3) throw new Error('network down')
          return ports.transfers.download(e, path, signal, progress)
        },
      },
    })
    const seen: number[] = []
    engine.subscribe(() => {
      for (const t of engine.getActiveTasks()) seen.push(t.retryCount)
    })
    const done = engine.transfersFor(tree).download('a.txt', remote, null)
    await vi.advanceTimersByTimeAsync(599)
    expect(calls).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toBe(2)
    await vi.advanceTimersByTimeAsync(1199)
    expect(calls).toBe(2)
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(calls).toBe(3)
    expect(engine.getActiveTasks()[0]).toMatchObject({ status: 'completed', retryCount: 2, progress: 100 })
    expect(engine.getManifestManager().getEntry('a.txt')).toMatchObject({ status: 'synced', remoteId: 5 })
    await vi.advanceTimersByTimeAsync(1500)
    expect(engine.getActiveTasks()).toEqual([])
  })

  it('a download that never succeeds leaves an error entry, never a synced one', async () => {
    const ports = memoryPorts({ retryDelayMs: 0 })
    const engine = new SyncEngine({ ...ports, transfers: { ...ports.transfers, download: async () => Promise.reject(new Error('gone')) } })
    await engine.transfersFor(tree).download('a.txt', remote, null)
    expect(engine.getManifestManager().getEntry('a.txt')).toMatchObject({ status: 'error', localMtime: 0, errorMessage: 'gone' })
    expect(engine.getActiveTasks()[0]).toMatchObject({ status: 'failed', error: 'gone' })
  })

  it('an upload records the status its badge call answers, without asking for the status again', async () => {
    const ports = memoryPorts()
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    fs.files.set('/r/a.txt', 'a')
    const lstat = vi.spyOn(fs, 'lstat')
    const badged = { isFile: true, isDirectory: false, isSymlink: false, size: 1, mtime: 1000, mtimeNs: '1.000000000', ctimeNs: '2.000000007', ino: '9' }
    const engine = new SyncEngine({ ...ports, native: { ...ports.native, setSyncBadgeWithStatus: async () => badged } })
    const local = { absolutePath: '/r/a.txt', relativePath: 'a.txt', isFolder: false, size: 1, mtime: 1000, mtimeNs: '1.000000000', ctimeNs: '1.500000000', ino: '9' }
    await expect(engine.transfersFor(tree).upload('a.txt', local, null)).resolves.toBe(true)
    expect(lstat).not.toHaveBeenCalled()
    expect(engine.getManifestManager().getEntry('a.txt')).toMatchObject({ status: 'synced', ctimeNs: '2.000000007', mtimeNs: '1.000000000' })
  })

  it.each([
    ['a quick upload', 'upload', 0, true, ['synced']],
    ['a slow upload', 'upload', SYNCING_BADGE_AFTER_MS + 100, true, ['syncing', 'synced']],
    ['a slow upload that fails', 'upload', SYNCING_BADGE_AFTER_MS + 100, false, ['syncing', 'conflict']],
    ['a quick download', 'download', 0, true, ['synced']],
    ['a slow download', 'download', SYNCING_BADGE_AFTER_MS + 100, true, ['syncing', 'synced']],
  ] as const)('%s: the file shows as syncing only once its transfer has run a while, never after its outcome', async (_, kind, takes, succeeds, shown) => {
    vi.useFakeTimers()
    const ports = memoryPorts({ retryDelayMs: 0 })
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    if (kind === 'upload') fs.files.set('/r/a.txt', 'a')
    const badges: string[] = []
    const slowly = async <T>(answer: () => Promise<T>): Promise<T> => {
      await new Promise((done) => setTimeout(done, takes))
      if (!succeeds) throw new Error('refused')
      return answer()
    }
    const engine = new SyncEngine({
      ...ports,
      native: { ...ports.native, setSyncBadge: async (_path, status) => void badges.push(status) },
      transfers: {
        upload: (r) => slowly(() => ports.transfers.upload(r)),
        download: (e, path, signal, progress) => slowly(() => ports.transfers.download(e, path, signal, progress)),
      },
    })
    const local = { absolutePath: '/r/a.txt', relativePath: 'a.txt', isFolder: false, size: 1, mtime: 1000 }
    const done = kind === 'upload' ? engine.transfersFor(tree).upload('a.txt', local, null) : engine.transfersFor(tree).download('a.txt', remote, null)
    await vi.advanceTimersByTimeAsync(4 * (takes + SYNCING_BADGE_AFTER_MS))
    await expect(done).resolves.toBe(succeeds)
    expect(badges).toEqual(shown)
  })

  // Invariant: a file shows "synced" only for content the drive holds.
  it.each([
    // name, how long the call takes, whether the file changed before its badge, whether the engine then fails, badges the engine sets, ctime recorded
    ['a quick upload badged by its transfer', 0, false, false, [], '2.000000007'],
    ['a file edited between its upload and its badge', 0, true, false, [], undefined],
    ['a slow upload: "syncing" may land after the transfer\'s badge', SYNCING_BADGE_AFTER_MS + 100, false, false, ['syncing', 'synced'], '3.000000000'],
    ['a failure after the transfer badged the file', 0, false, true, ['conflict'], undefined],
  ] as const)('%s', async (_, takes, edited, fails, shown, ctimeNs) => {
    vi.useFakeTimers()
    const ports = memoryPorts({ retryDelayMs: 0 })
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    fs.files.set('/r/a.txt', 'a')
    const badges: string[] = []
    const after = { isFile: true, isDirectory: false, isSymlink: false, size: 1, mtime: edited ? 2000 : 1000, mtimeNs: edited ? '2.000000000' : '1.000000000', ctimeNs: '2.000000007', ino: '9' }
    const engine = new SyncEngine({
      ...ports,
      native: {
        ...ports.native,
        setSyncBadge: async (_path, status) => void badges.push(status),
        setSyncBadgeWithStatus: async (_path, status) => (badges.push(status), { ...after, ctimeNs: '3.000000000' }),
      },
      transfers: {
        ...ports.transfers,
        upload: async (r) => {
          await new Promise((done) => setTimeout(done, takes))
          r.badge?.done(after)
          if (fails) throw new Error('refused')
          return ports.transfers.upload(r)
        },
      },
    })
    const local = { absolutePath: '/r/a.txt', relativePath: 'a.txt', isFolder: false, size: 1, mtime: 1000, mtimeNs: '1.000000000', ino: '9' }
    const done = engine.transfersFor(tree).upload('a.txt', local, null)
    await vi.advanceTimersByTimeAsync(4 * (takes + SYNCING_BADGE_AFTER_MS))
    await expect(done).resolves.toBe(!fails)
    expect(badges).toEqual(shown)
    const entry = engine.getManifestManager().getEntry('a.txt')
    if (fails) return expect(entry?.status).not.toBe('synced')
    // Recorded as scanned: an edit made since differs from the record, and the next pass sends it.
    expect(entry).toMatchObject({ status: 'synced', localMtime: 1000, mtimeNs: '1.000000000' })
    expect(entry?.ctimeNs).toBe(ctimeNs)
  })

  it('a replacement asks its transfer for no badge: the new entry is not the file\'s until it took the name', async () => {
    const ports = memoryPorts()
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    fs.files.set('/r/a.txt', 'a')
    const asked: unknown[] = []
    const badges: string[] = []
    const engine = new SyncEngine({
      ...ports,
      native: { ...ports.native, setSyncBadge: async (_path, status) => void badges.push(status) },
      transfers: { ...ports.transfers, upload: async (r) => (asked.push(r.badge), ports.transfers.upload(r)) },
    })
    const local = { absolutePath: '/r/a.txt', relativePath: 'a.txt', isFolder: false, size: 1, mtime: 1000 }
    await expect(engine.transfersFor(tree).upload('a.txt', local, remote)).resolves.toBe(true)
    expect(asked).toEqual([undefined])
    expect(badges).toEqual(['synced'])
  })

  it("a finished transfer leaves no listener on its pass's signal", async () => {
    const ports = memoryPorts()
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    fs.files.set('/r/a.txt', 'a')
    const added = vi.spyOn(RESTING.signal, 'addEventListener')
    const removed = vi.spyOn(RESTING.signal, 'removeEventListener')
    const engine = new SyncEngine(ports)
    const local = { absolutePath: '/r/a.txt', relativePath: 'a.txt', isFolder: false, size: 1, mtime: 1000 }
    for (let i = 0; i < 3; i++) await engine.transfersFor(tree).upload('a.txt', local, null)
    await engine.transfersFor(tree).download('b.txt', { ...remote, name: 'b.txt' }, null)
    expect(added).toHaveBeenCalledTimes(4)
    expect(removed.mock.calls).toEqual(added.mock.calls.map(([type, listener]) => [type, listener]))
    added.mockRestore()
    removed.mockRestore()
  })

  it('pausing cancels a running transfer at once, with no further attempt', async () => {
    let attempts = 0
    const ports = memoryPorts()
    const engine = new SyncEngine({
      ...ports,
      transfers: {
        ...ports.transfers,
        download: (_e, _p, signal) => {
          attempts++
          return new Promise((_, reject) => signal.addEventListener('abort', () => reject(new Error('aborted'))))
        },
      },
    })
    const done = engine.transfersFor(tree).download('a.txt', remote, null)
    await Promise.resolve()
    engine.pause()
    await expect(done).rejects.toThrow('Sync paused or cancelled')
    expect(attempts).toBe(1)
    expect(engine.getManifestManager().getEntry('a.txt')).toBeUndefined()
  })
})

describe('transfers at once', () => {
  it("small files go up at the setting's ceiling; larger ones keep to the setting", async () => {
    const ports = memoryPorts()
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    // The large ones first: waiting for their turn, they must not keep small ones waiting.
    for (let i = 0; i < 6; i++) fs.files.set(`/r/large-${i}.bin`, 'x'.repeat(SMALL_TRANSFER_BYTES + 1))
    for (let i = 0; i < 12; i++) fs.files.set(`/r/small-${i}.txt`, 's')
    const running = { small: 0, large: 0, all: 0 }
    const most = { small: 0, large: 0, all: 0 }
    const engine = new SyncEngine({
      ...ports,
      transfers: {
        ...ports.transfers,
        upload: async (r) => {
          const kind = r.size > SMALL_TRANSFER_BYTES ? 'large' : 'small'
          running[kind]++
          running.all++
          most[kind] = Math.max(most[kind], running[kind])
          most.all = Math.max(most.all, running.all)
          await new Promise((done) => setTimeout(done, 5))
          running[kind]--
          running.all--
          return { id: r.name, name: r.name, updated_at: 'u' }
        },
      },
    })
    expect(engine.getMaxConcurrentTransfers()).toBe(3)
    await engine.setSyncRoot('/r')
    await expect(engine.reconcile()).resolves.toMatchObject({ kind: 'ran' })
    expect(most).toEqual({ small: MOST_TRANSFERS, large: 3, all: MOST_TRANSFERS })
    expect(Object.values(engine.getManifestManager().getAllEntries()).filter((e) => e.status === 'synced')).toHaveLength(18)
    engine.dispose()
  })
})

describe('triggers', () => {
  function engineWithRoot() {
    const engine = new SyncEngine(memoryPorts())
    void engine.setSyncRoot('/r')
    const pass = vi.spyOn(engine, 'triggerReconcile').mockResolvedValue()
    return { engine, pass }
  }

  it('two drive events within 800 ms start one pass; none while paused', async () => {
    vi.useFakeTimers()
    const { engine, pass } = engineWithRoot()
    engine.handleRemoteEvent({ event: 'DriveEntryCreated' })
    await vi.advanceTimersByTimeAsync(500)
    engine.handleRemoteEvent({ type: 'file.updated' })
    await vi.advanceTimersByTimeAsync(799)
    expect(pass).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(pass).toHaveBeenCalledTimes(1)
    engine.isPaused = true
    engine.handleRemoteEvent({ event: 'DriveEntryDeleted' })
    await vi.advanceTimersByTimeAsync(2000)
    expect(pass).toHaveBeenCalledTimes(1)
    engine.isPaused = false
    engine.handleRemoteEvent({ event: 'UserUpdated' })
    await vi.advanceTimersByTimeAsync(2000)
    expect(pass).toHaveBeenCalledTimes(1)
  })
})

describe('switching sync on', () => {
  function declinedEngine() {
    const engine = new SyncEngine(memoryPorts())
    void engine.setSyncRoot('/r')
    // What declining sync at set-up leaves: sync off and the engine paused.
    engine.setSyncEnabled(false)
    engine.pause()
    return engine
  }

  it('after a pause taken while it was off, runs a pass', async () => {
    const engine = declinedEngine()
    const pass = vi.spyOn(engine, 'triggerReconcile')
    engine.setSyncEnabled(true)
    expect(engine.getStats().isPaused).toBe(false)
    expect(pass).toHaveBeenCalledTimes(1)
    await pass.mock.results[0].value
    expect(engine.getManifestManager().getSyncRoot()).toBe('/r')
    expect(engine.lastOutcomes.get('root')?.kind).toBe('ran')
    engine.dispose()
  })

  it('keeps a safety-brake pause until the user answers it', () => {
    const engine = declinedEngine()
    engine.activeMassDeletionAlert = { id: 'a', count: 12, files: 12, folders: 0, totalBefore: 20, deletedPaths: [], targetRoot: '/r', detectedAt: 0 }
    engine.setSyncEnabled(true)
    expect(engine.getStats()).toMatchObject({ isPaused: true, isSafetyBrakeActive: true })
    engine.dispose()
  })
})

describe('a folder pair whose folder cannot be listed', () => {
  it('ends in error with the reason, deciding nothing about its files', async () => {
    const ports = memoryPorts({ retryDelayMs: 0 })
    const trashed: unknown[] = []
    const fs = ports.fs
    const engine = new SyncEngine({
      ...ports,
      fs: {
        ...fs,
        readDir: (path) => (path === '/home/locked' ? Promise.reject(new Error("EACCES: permission denied, scandir '/home/locked'")) : fs.readDir(path)),
        lstat: (path) => (path === '/home/locked' ? Promise.resolve({ isFile: false, isDirectory: true, isSymlink: false, size: 0, mtime: 1 }) : fs.lstat(path)),
      },
      drive: {
        ...ports.drive,
        listPage: async () => ({ folders: [], files: [{ id: 9, name: 'kept.txt', type: 'text', size: 1, updated_at: 'u', parent_id: 3 }], hasMore: false }),
        trash: async (ids) => void trashed.push(...ids),
      },
    })
    const pair = { id: 'p1', localPath: '/home/locked', remoteFolderId: 3, remoteFolderName: 'Locked', syncDirection: 'two_way' as const, enabled: true, lastSyncedAt: null, status: 'idle' as const, itemCount: 0, errorMessage: null }
    engine.addFolderPair(pair)
    engine.getManifestManager().setEntry({ relativePath: 'pair:p1:kept.txt', pairId: 'p1', remoteId: 9, remoteParentId: 3, isFolder: false, localMtime: 1, localSize: 1, remoteUpdatedAt: 'u', status: 'synced' })
    await engine.syncFolderPair('p1')
    expect(engine.getFolderPair('p1')).toMatchObject({
      status: 'error',
      errorMessage: "Local folder inaccessible: EACCES: permission denied, scandir '/home/locked'",
    })
    expect(trashed).toEqual([])
    expect(engine.getManifestManager().getEntry('pair:p1:kept.txt')).toMatchObject({ status: 'synced' })
  })
})

describe('how a pass ends', () => {
  const hanging = (): DrivePort => ({ ...emptyDrive, listPage: () => new Promise(() => {}) })

  it('a pass that makes no progress is ended and reported, and the next one runs', async () => {
    let hang = true
    const ports = memoryPorts({ stallMs: 40 })
    const engine = new SyncEngine({ ...ports, drive: { ...emptyDrive, listPage: (id, page) => (hang ? hanging().listPage(id, page) : emptyDrive.listPage(id, page)) } })
    await engine.setSyncRoot('/r')
    await expect(engine.reconcile()).resolves.toEqual({ kind: 'failed', error: 'stalled' })
    expect(engine.isReconciling).toBe(false)
    expect(engine.getAttention()).toContainEqual({ tree: 'root', path: '', kind: 'passSkipped', detail: 'stalled' })
    hang = false
    await expect(engine.reconcile()).resolves.toMatchObject({ kind: 'ran' })
    expect(engine.getAttention()).toEqual([])
    engine.dispose()
  })

  it('a new root waits for the running pass to end, and nothing of the old root reaches its record', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const ports = memoryPorts()
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    fs.files.set('/old/new-here.txt', 'x')
    const engine = new SyncEngine({
      ...ports,
      drive: { ...emptyDrive, listPage: async (id, page) => (await gate, emptyDrive.listPage(id, page)) },
    })
    await engine.setSyncRoot('/old')
    const pass = engine.reconcile()
    const switched = engine.setSyncRoot('/new')
    expect(engine.getSyncRoot()).toBe('/old')
    release()
    await switched
    await pass
    expect(engine.getSyncRoot()).toBe('/new')
    expect(Object.keys(engine.getManifestManager().getAllEntries())).toEqual([])
    engine.dispose()
  })
})

describe('a change of account', () => {
  it('a sign-out ends the running pass at once: its transfer is cancelled, the queued ones never start, and nothing starts a pass until an account is back', async () => {
    vi.useFakeTimers()
    let account: string | null = 'ada'
    const ports = memoryPorts({ accountId: () => account })
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    // Files above the small-file size keep to the setting, so two of them queue.
    for (const n of [1, 2, 3]) fs.files.set(`/ada/f${n}.txt`, `file ${n}`.padEnd(SMALL_TRANSFER_BYTES + 1))
    const reads: string[] = []
    const uploads: AbortSignal[] = []
    const engine = new SyncEngine({
      ...ports,
      fs: { ...fs, readDir: (path) => (reads.push(path), fs.readDir(path)) },
      transfers: {
        ...ports.transfers,
        upload: (request) => {
          uploads.push(request.signal)
          return new Promise((_, reject) => request.signal.addEventListener('abort', () => reject(new Error('aborted'))))
        },
      },
    })
    engine.setMaxConcurrentTransfers(1)
    await engine.setSyncRoot('/ada')
    engine.startPeriodicSync(1000)
    const pass = engine.reconcile()
    for (let i = 0; i < 100 && uploads.length === 0; i++) await vi.advanceTimersByTimeAsync(1)
    expect(uploads).toHaveLength(1)

    account = null
    const over = engine.switchAccount(null)
    expect(uploads[0].aborted).toBe(true)
    await over
    await expect(pass).resolves.toMatchObject({ kind: 'skipped' })
    expect([engine.isReconciling, engine.getActiveTasks(), engine.getSyncRoot()]).toEqual([false, [], null])

    reads.length = 0
    engine.handleRemoteEvent({ event: 'DriveEntryCreated' })
    engine.startPeriodicSync(1000)
    await vi.advanceTimersByTimeAsync(5000)
    await expect(engine.reconcile()).resolves.toBeNull()
    expect([uploads.length, reads]).toEqual([1, []])

    // Back again: the folder is the account's as it was, and nothing the ended pass did was recorded.
    account = 'ada'
    await engine.switchAccount('ada')
    expect(engine.getSyncRoot()).toBe('/ada')
    expect(engine.getManifestManager().listEntries()).toEqual([])
    engine.dispose()
  })

  // Bob, another account of this machine, syncs /bob; Ada is signed in.
  it.each([
    ['a sync folder inside it', { root: '/bob/inside', pair: null }, 'root'],
    ['a sync folder that holds it', { root: '/', pair: null }, 'root'],
    ['a folder pair inside it', { root: '/ada', pair: '/bob/Photos' }, 'pair'],
  ] as const)("another account's folder is never read nor uploaded: %s", async (_, folders, skipped) => {
    localStorage.setItem(syncRecordKey('bob'), JSON.stringify({ version: 1, syncRootPath: '/bob', folderPairs: [], entries: {} }))
    const ports = memoryPorts({ accountId: () => 'ada' })
    const fs = ports.fs as ReturnType<typeof memoryPorts>['fs'] & { files: Map<string, string> }
    for (const path of ['/bob/inside/b.txt', '/bob/Photos/p.jpg', '/ada/a.txt']) fs.files.set(path, 'bytes of ' + path)
    const reads: string[] = []
    const uploaded: string[] = []
    const engine = new SyncEngine({
      ...ports,
      fs: { ...fs, readDir: (path) => (reads.push(path), fs.readDir(path)) },
      transfers: { ...ports.transfers, upload: (request) => (uploaded.push(request.name), ports.transfers.upload(request)) },
    })
    await engine.setSyncRoot(folders.root)
    if (folders.pair) {
      engine.addFolderPair({ id: 'photos', localPath: folders.pair, remoteFolderId: 3, remoteFolderName: 'Photos', syncDirection: 'two_way',
        enabled: true, lastSyncedAt: null, status: 'idle', itemCount: 0, errorMessage: null })
    }
    await engine.reconcile()
    expect(reads.filter((path) => path === '/' || path.startsWith('/bob'))).toEqual([])
    expect(uploaded.filter((name) => name !== 'a.txt')).toEqual([])
    expect(engine.getAttention()).toContainEqual({ tree: skipped === 'root' ? 'root' : 'photos', path: '', kind: 'passSkipped', detail: 'otherAccount' })
    // Ada's own folder beside it is synced as ever.
    if (folders.root === '/ada') expect(uploaded).toEqual(['a.txt'])
    expect(fs.files.get('/bob/Photos/p.jpg')).toBe('bytes of /bob/Photos/p.jpg')
    engine.dispose()
  })
})
