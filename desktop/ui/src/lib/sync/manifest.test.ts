import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { memoryFs } from '../../testing/memorySyncPorts'
import { nodeSyncFs } from '../../testing/nodeSyncFs'
import { SETUP_OWNER_KEY } from '../accounts'
import { globToRegex, isIgnored, MANIFEST_STORAGE_KEY, normalizeRelativePath, syncRecordKey, SyncManifestManager, type ManifestManagerOptions } from './manifest'
import type { SyncManifestEntry } from './types'

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
    keys: () => [...data.keys()],
  }
}

const ACCOUNT = '7'
const KEY = syncRecordKey(ACCOUNT)
/** The record of the test's account, over a storage of its own unless given one. */
const manager = (root: string | null = null, options: Partial<ManifestManagerOptions> = {}) =>
  new SyncManifestManager(root, { account: ACCOUNT, storage: memoryStorage(), ...options })

const entry = (relativePath: string, extra: Partial<SyncManifestEntry> = {}): SyncManifestEntry => ({
  relativePath,
  remoteId: 1,
  remoteParentId: null,
  isFolder: false,
  localMtime: 1000,
  localSize: 10,
  remoteUpdatedAt: 't',
  status: 'synced',
  ...extra,
})

let dirs: string[] = []
afterEach(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true })
  dirs = []
})

describe('the sync record', () => {
  it('starts with its defaults, clamps the transfer limit and reads a stored 0 as 3', () => {
    const m = manager()
    expect(m.getSyncEnabled()).toBe(true)
    expect(m.getSyncMode()).toBe('all')
    expect(m.getConflictStrategy()).toBe('keep_both')
    expect(m.getMaxConcurrentTransfers()).toBe(3)
    expect(m.getSafetyBrake()).toEqual({ enabled: true, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
    m.setMaxConcurrentTransfers(0)
    expect(m.getMaxConcurrentTransfers()).toBe(1)
    m.setMaxConcurrentTransfers(20)
    expect(m.getMaxConcurrentTransfers()).toBe(8)
    const stored = memoryStorage({ [KEY]: JSON.stringify({ maxConcurrentTransfers: 0, syncEnabled: undefined }) })
    expect(manager(null, { storage: stored }).getMaxConcurrentTransfers()).toBe(3)
  })

  it('never stores a built-in ignore pattern, given or loaded', () => {
    const m = manager()
    m.setIgnorePatterns(['  .git/**  ', '*.psd'])
    expect(m.getIgnorePatterns()).toEqual(['*.psd'])
    const stored = memoryStorage({ [KEY]: JSON.stringify({ ignorePatterns: ['node_modules/**', 'build'] }) })
    expect(manager(null, { storage: stored }).getIgnorePatterns()).toEqual(['build'])
  })

  it('falls back to a fresh record for unreadable storage', () => {
    for (const text of ['not json', '[1,2]', 'null', '"text"']) {
      const m = manager('/r', { storage: memoryStorage({ [KEY]: text }) })
      expect(m.getManifest().entries).toEqual({})
      expect(m.getSyncRoot()).toBe('/r')
    }
  })

  it.each([
    ['Photos\\2024\\', 'Photos/2024'],
    ['/Photos/2024', 'Photos/2024'],
    ['  a/b  ', 'a/b'],
    ['A/B', 'A/B'],
  ])('normalises %j to %j', (input, key) => {
    expect(normalizeRelativePath(input)).toBe(key)
  })

  it('finds a moved file by size and name, and a folder by its exact key', () => {
    const m = manager()
    m.setEntry(entry('Photos', { isFolder: true, localSize: 0 }))
    m.setEntry(entry('a/report.txt', { localSize: 7 }))
    expect(m.findEntryBySizeAndName(0, 'Photos')?.relativePath).toBe('Photos')
    expect(m.findEntryBySizeAndName(7, 'report.txt')?.relativePath).toBe('a/report.txt')
    expect(m.findEntryBySizeAndName(8, 'report.txt')).toBeUndefined()
  })

  it("a pass that ends skipped drops its own writes, never a setting the user changed while it ran", () => {
    const storage = memoryStorage()
    const m = manager(null, { storage })
    const stored = () => JSON.parse(storage.getItem(KEY) ?? '{}')
    m.beginBatch()
    m.setEntry(entry('from-the-pass.txt'))
    m.save()
    m.endBatch(false)
    expect(stored().entries ?? {}).toEqual({})
    for (const [name, change] of [
      ['a folder pair added', () => m.addFolderPair({ id: 'p1', localPath: '/home/u/Pair', remoteFolderId: 9, remoteFolderName: 'Pair', direction: 'two_way', enabled: true } as never)],
      ["a pair's switch", () => m.updateFolderPair('p1', { enabled: false }, true)],
      ['an ignore rule', () => m.setIgnorePatterns(['*.bak'])],
    ] as const) {
      m.beginBatch()
      change()
      m.endBatch(false)
      expect(stored(), name).toMatchObject({ folderPairs: m.getFolderPairs().map((p) => ({ ...p })), ignorePatterns: m.getIgnorePatterns() })
    }
    expect(stored()).toMatchObject({ folderPairs: [{ id: 'p1', enabled: false }], ignorePatterns: ['*.bak'] })
  })

  it('stores exactly the record as it is now, however its entries were changed since the last save', () => {
    const storage = memoryStorage()
    const m = manager(null, { storage })
    const stored = () => storage.getItem(KEY)
    m.setEntry(entry('a.txt', { hash: 'h1', mtimeNs: '1.000000001' }))
    m.setEntry(entry('ä/"quoted"\\name.txt', { errorMessage: undefined, status: 'error' }))
    m.setEntry(entry('b.txt'))
    m.save()
    const steps: [string, () => void][] = [
      ['nothing changed', () => {}],
      ['an entry replaced', () => m.setEntry({ ...m.getEntry('a.txt')!, hash: 'h2', replacing: { oldId: 1, name: 'a.txt', parentId: null } })],
      ['an entry removed', () => m.removeEntry('b.txt')],
      ['one added and a setting changed', () => (m.setEntry(entry('c/d.txt')), m.setConflictStrategy('prefer_local'))],
      ['the stamp of a pass', () => m.markFullSync(1234)],
      ['every entry cleared', () => m.clearEntries()],
    ]
    for (const [step, change] of steps) {
      change()
      m.save()
      expect(stored(), step).toBe(JSON.stringify(m.getManifest()))
    }
    expect(JSON.parse(stored()!).conflictStrategy).toBe('prefer_local')
  })

  it('drops the entries of the root when the root changes, and keeps them otherwise', () => {
    const storage = memoryStorage()
    const m = manager('/r', { storage })
    m.setEntry(entry('a.txt'))
    m.save()
    expect(manager(null, { storage }).getEntry('a.txt')).toBeDefined()
    m.setSyncRoot('/elsewhere')
    expect(m.getEntry('a.txt')).toBeUndefined()
    // A stored record whose entries were taken under another root loads without them.
    storage.setItem(KEY, JSON.stringify({ syncRootPath: '/new', entriesRoot: '/old', entries: { 'b.txt': entry('b.txt') } }))
    expect(manager(null, { storage }).listEntries()).toEqual([])
  })
})

describe('one record per account', () => {
  const record = (root: string, extra: object = {}) => JSON.stringify({ syncRootPath: root, entries: { 'a.txt': entry('a.txt') }, ...extra })

  it("keeps each account's root, pairs and entries apart, and reads and writes nothing while nobody is signed in", () => {
    const storage = memoryStorage()
    const first = manager(null, { storage, account: '1' })
    first.setSyncRoot('/home/u/Korvantis')
    first.addFolderPair({ id: 'pair-1', localPath: '/home/u/Photos' } as never)
    first.setEntry(entry('mine.txt'))
    first.save()
    const second = manager(null, { storage, account: '2' })
    expect([second.getSyncRoot(), second.getFolderPairs(), second.listEntries()]).toEqual([null, [], []])
    second.setSyncRoot('/home/u/Other')
    const again = manager(null, { storage, account: '1' })
    expect([again.getSyncRoot(), again.getFolderPairs().map((p) => p.id), again.getEntry('mine.txt')?.remoteId]).toEqual(['/home/u/Korvantis', ['pair-1'], 1])

    const before = JSON.stringify([...storage.data])
    const nobody = manager(null, { storage, account: null })
    expect([nobody.getSyncRoot(), nobody.listEntries()]).toEqual([null, []])
    nobody.setSyncRoot('/tmp/x')
    nobody.setEntry(entry('x.txt'))
    nobody.save()
    expect(JSON.stringify([...storage.data])).toBe(before)
  })

  it.each<[string, Record<string, string>, { signsIn: string; gets: string | null; kept: Record<string, string | null> }]>([
    ['an unbound record goes to the first account that signs in', { [MANIFEST_STORAGE_KEY]: record('/old') }, { signsIn: '5', gets: '/old', kept: { 5: '/old' } }],
    ['a record bound to the account goes to it', { [MANIFEST_STORAGE_KEY]: record('/old', { accountId: '5' }) }, { signsIn: '5', gets: '/old', kept: { 5: '/old' } }],
    [
      "a record bound to another account goes to that account, and the one signing in starts afresh",
      { [MANIFEST_STORAGE_KEY]: record('/old', { accountId: '5' }) },
      { signsIn: '6', gets: null, kept: { 5: '/old', 6: null } },
    ],
    [
      "killed between the two writes: the account's own record wins",
      { [MANIFEST_STORAGE_KEY]: record('/stale'), [syncRecordKey('5')]: record('/moved'), [SETUP_OWNER_KEY]: '5' },
      { signsIn: '5', gets: '/moved', kept: { 5: '/moved' } },
    ],
  ])('the record from before: %s', (_, initial, { signsIn, gets, kept }) => {
    const storage = memoryStorage(initial)
    const m = manager(null, { storage, account: signsIn })
    expect(m.getSyncRoot()).toBe(gets)
    if (gets) expect(m.getEntry('a.txt')).toBeDefined()
    expect(storage.getItem(MANIFEST_STORAGE_KEY)).toBeNull()
    for (const [account, root] of Object.entries(kept)) {
      const text = storage.getItem(syncRecordKey(account))
      expect(text === null ? null : JSON.parse(text).syncRootPath).toBe(root)
    }
  })

  it('the record from before stays where it was when its new place refuses the write, and its owner still reads it', () => {
    const storage = memoryStorage({ [MANIFEST_STORAGE_KEY]: record('/old') })
    storage.setItem = (k, v) => void (k === SETUP_OWNER_KEY && storage.data.set(k, v)) // a full storage
    const m = manager(null, { storage, account: '5' })
    expect(storage.getItem(MANIFEST_STORAGE_KEY)).not.toBeNull()
    expect(m.getSyncRoot()).toBe('/old')
    expect(m.getEntry('a.txt')).toBeDefined()
  })

  it.each([
    ['the same folder', '/home/u/Korvantis', true],
    ['the same folder, written with a trailing slash', '/home/u/Korvantis/', true],
    ['a folder inside it', '/home/u/Korvantis/Photos', true],
    ['a folder around it', '/home/u', true],
    ['the same folder by way of ".."', '/home/u/Other/../Korvantis', true],
    ['the whole disk', '/', true],
    ['a folder inside its folder pair', '/mnt/disk/Archive/2024', true],
    ['a neighbour whose name starts alike', '/home/u/Korvantis-2', false],
    ['an unrelated folder', '/srv/data', false],
  ])("a folder another account syncs: %s → %s", (_, path, held) => {
    const storage = memoryStorage({
      [syncRecordKey('1')]: JSON.stringify({ syncRootPath: '/home/u/Korvantis', folderPairs: [{ id: 'p', localPath: '/mnt/disk/Archive' }] }),
      [syncRecordKey(ACCOUNT)]: JSON.stringify({ syncRootPath: '/srv/data' }),
    })
    expect(manager(null, { storage }).folderOfOtherAccount(path) !== null).toBe(held)
  })
})

describe('the record inside the root', () => {
  function root(): string {
    const d = mkdtempSync(join(tmpdir(), 'korvantis-manifest-'))
    dirs.push(d)
    return d
  }

  it('is written atomically with the root marker, and saves in a burst are folded together', async () => {
    const r = root()
    const m = manager(null, { fs: nodeSyncFs() })
    m.setSyncRoot(r)
    for (let i = 0; i < 20; i++) {
      m.setEntry(entry(`f${i}.txt`))
      m.save()
    }
    await m.flush()
    const dir = join(r, '.korvantis_sync')
    expect(readdirSync(dir).sort()).toEqual(['.korvantis_root', 'manifest.json'])
    expect(readFileSync(join(dir, '.korvantis_root'), 'utf8')).toBe('korvantis_mount_marker')
    const written = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'))
    expect(Object.keys(written.entries)).toHaveLength(20)
  })

  it('during a pass is written every few seconds and at its end; the stored copy about once a second', async () => {
    vi.useFakeTimers()
    try {
      const storage = memoryStorage()
      let stored = 0
      const setItem = storage.setItem
      storage.setItem = (k, v) => void (k === KEY && stored++, setItem(k, v))
      const fs = memoryFs()
      await fs.mkdir('/root')
      let copies = 0
      const writeText = fs.writeText
      fs.writeText = async (p, t) => void (p.includes('manifest.json.tmp_') && copies++, await writeText(p, t))
      const m = manager(null, { storage, fs })
      m.setSyncRoot('/root')
      await m.flush()
      ;[stored, copies] = [0, 0]
      m.beginBatch()
      // Ten seconds of transfers, each saving the record.
      for (let i = 0; i < 100; i++) {
        m.setEntry(entry(`f${i}.txt`))
        m.save()
        await vi.advanceTimersByTimeAsync(100)
      }
      m.endBatch()
      await m.flush()
      expect(stored).toBeGreaterThanOrEqual(9)
      expect(stored).toBeLessThanOrEqual(12)
      expect(copies).toBeGreaterThanOrEqual(2)
      expect(copies).toBeLessThanOrEqual(4)
      expect(Object.keys(JSON.parse(fs.files.get('/root/.korvantis_sync/manifest.json')!).entries)).toHaveLength(100)
    } finally {
      vi.useRealTimers()
    }
  })

  /** A page's storage that drops, without a word, any write over `quota` characters (as WebKit's does over its quota). */
  function storageWithQuota(quota: number) {
    const storage = memoryStorage()
    const setItem = storage.setItem
    storage.setItem = (k, v) => void (v.length <= quota && setItem(k, v))
    return storage
  }

  /** A record of `n` synced entries in the root /root of a memory file system, its copies written; counts whole copies written. */
  async function recorded(n: number, storage = memoryStorage()) {
    const fs = memoryFs()
    await fs.mkdir('/root')
    const copies = { n: 0 }
    const writeText = fs.writeText
    fs.writeText = async (p, t) => void (p.includes('manifest.json.tmp_') && copies.n++, await writeText(p, t))
    const m = manager(null, { storage, fs })
    m.setSyncRoot('/root')
    for (let i = 0; i < n; i++) m.setEntry(entry(`d/f${i}.txt`))
    m.save()
    await m.flush()
    return { m, fs, storage, copies }
  }

  /** The program started again over what is stored now, once its folder's copy is read. */
  async function restarted(storage: ReturnType<typeof memoryStorage>, fs: ReturnType<typeof memoryFs>) {
    const m = manager(null, { storage, fs })
    await m.whenLoaded()
    return m
  }

  it('a pass that changed nothing writes only its stamp, apart, which the next start reads back; a change writes the copy whole', async () => {
    for (const [name, storage] of [
      ['the page keeps the record', memoryStorage()],
      ['the record is over the page\'s quota', storageWithQuota(2000)],
    ] as const) {
      const { m, fs, copies } = await recorded(50, storage)
      copies.n = 0
      m.beginBatch()
      m.markFullSync(5000)
      m.endBatch()
      await m.flush()
      expect(copies.n, name).toBe(0)
      expect(JSON.parse(fs.files.get('/root/.korvantis_sync/last_sync.json')!), name).toEqual({ accountId: ACCOUNT, at: 5000 })
      const again = await restarted(storage, fs)
      expect(again.getManifest().lastFullSyncAt, name).toBe(5000)
      expect(Object.keys(again.getAllEntries()), name).toHaveLength(50)
      // An entry changed, or a setting: the copy is written whole again.
      for (const change of [() => again.setEntry(entry('d/new.txt')), () => again.setConflictStrategy('prefer_local')]) {
        copies.n = 0
        change()
        again.markFullSync(6000)
        await again.flush()
        expect(copies.n, name).toBe(1)
      }
      const third = await restarted(storage, fs)
      expect([third.getEntry('d/new.txt') !== undefined, third.getConflictStrategy(), third.getManifest().lastFullSyncAt], name).toEqual([true, 'prefer_local', 6000])
    }
  })

  it('of its two copies the newer is read at start, and a kill between their saves loses no entry', async () => {
    // A record of 5 entries, then a pass that records 55 more and is killed
    // once the page's copy was saved (the folder's follows every few seconds),
    // or once both were. The page's storage keeps a record of 6, not of 60.
    for (const [name, quota, kill, entries] of [
      ['killed before the folder copy: the page\'s newer copy is read', Infinity, 'page saved', 60],
      ['killed after both', Infinity, 'both saved', 60],
      ['the page dropped the newer record: the folder\'s is read, not the older one it kept', 3000, 'both saved', 60],
      ['the page dropped it and the folder copy was not written: the older record, consistent, whose new files the next pass adopts again', 3000, 'page saved', 6],
    ] as const) {
      vi.useFakeTimers()
      try {
        const { m, fs, storage } = await recorded(5, storageWithQuota(quota))
        await vi.advanceTimersByTimeAsync(6000)
        m.beginBatch()
        await vi.advanceTimersByTimeAsync(6000)
        m.setEntry(entry('d/first-of-the-pass.txt')) // its save writes both copies, the folder's for the last time in five seconds
        m.save()
        await vi.advanceTimersByTimeAsync(1500)
        await m.flush()
        for (let i = 6; i < 60; i++) m.setEntry(entry(`d/f${i}.txt`))
        m.save()
        await vi.advanceTimersByTimeAsync(1500)
        if (kill === 'both saved') {
          m.endBatch()
          await m.flush()
        }
        // The kill: what the storage and the disk hold now is all the next start has.
        const kept = memoryStorage(Object.fromEntries(storage.data))
        const again = await restarted(kept, memoryFs(Object.fromEntries(fs.files)))
        expect(Object.keys(again.getAllEntries()).length, name).toBe(entries)
      } finally {
        vi.useRealTimers()
      }
    }
  })

  it('is taken when it has entries (even none), ignored without them', async () => {
    for (const [file, taken] of [
      [{ entries: {}, syncMode: 'selective' }, true],
      [{ syncMode: 'selective' }, false],
    ] as const) {
      const r = root()
      mkdirSync(join(r, '.korvantis_sync'))
      writeFileSync(join(r, '.korvantis_sync', 'manifest.json'), JSON.stringify(file))
      const m = manager(null, { fs: nodeSyncFs() })
      m.setSyncRoot(r)
      await m.whenLoaded()
      await m.flush()
      expect(m.getSyncMode()).toBe(taken ? 'selective' : 'all')
      expect(m.getSyncRoot()).toBe(r)
    }
  })
})

describe('ignore rules', () => {
  it.each([
    ['docs/report.TMP', [], true],
    ['a/node_modules/b.js', [], true],
    ['a/.git', [], true],
    ['.korvantis_sync/manifest.json', [], true],
    ['cache.tmp/inner/file.txt', [], true],
    ['src/build/x.o', ['build'], true],
    ['build', ['build'], true],
    ['img1.png', ['img?.png'], true],
    ['img/1.png', ['img?.png'], false],
    ['anything', ['# comment', '  '], false],
    ['notes.txt', [], false],
    ['deep/a/b/c.psd', ['**/*.psd'], true],
    // Paths not yet in normal form are tested as their normal form.
    ['/photos/Thumbs.db', [], true],
    ['photos\\.DS_Store', [], true],
    ['photos/desktop.ini ', [], true],
    ['/build/', ['build'], true],
    // A name without wildcards matches itself only, whatever its punctuation or case.
    ['Notes (1)+2.TXT', ['notes (1)+2.txt'], true],
    ['a/notes (1)+2.txt', ['notes (1)+2.txt'], true],
    ['notes (1)+2.txt.bak', ['notes (1)+2.txt'], false],
  ] as const)('%s with %j → %s', (path, patterns, ignored) => {
    expect(isIgnored(path, patterns)).toBe(ignored)
  })

  it('turns globs into anchored, case-blind expressions with literal punctuation', () => {
    expect(globToRegex('a+b(1).txt').test('A+B(1).TXT')).toBe(true)
    expect(globToRegex('**/x').test('x')).toBe(true)
    expect(globToRegex('*.md').test('a/b.md')).toBe(false)
  })
})
