import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { memoryFs } from '../../testing/memorySyncPorts'
import { nodeSyncFs } from '../../testing/nodeSyncFs'
import { globToRegex, isIgnored, MANIFEST_STORAGE_KEY, normalizeRelativePath, SyncManifestManager } from './manifest'
import type { SyncManifestEntry } from './types'

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial))
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  }
}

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
    const storage = memoryStorage()
    const m = new SyncManifestManager(null, { storage })
    expect(m.getSyncEnabled()).toBe(true)
    expect(m.getSyncMode()).toBe('all')
    expect(m.getConflictStrategy()).toBe('keep_both')
    expect(m.getMaxConcurrentTransfers()).toBe(3)
    expect(m.getSafetyBrake()).toEqual({ enabled: true, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
    m.setMaxConcurrentTransfers(0)
    expect(m.getMaxConcurrentTransfers()).toBe(1)
    m.setMaxConcurrentTransfers(20)
    expect(m.getMaxConcurrentTransfers()).toBe(8)
    const stored = memoryStorage({ [MANIFEST_STORAGE_KEY]: JSON.stringify({ maxConcurrentTransfers: 0, syncEnabled: undefined }) })
    expect(new SyncManifestManager(null, { storage: stored }).getMaxConcurrentTransfers()).toBe(3)
  })

  it('never stores a built-in ignore pattern, given or loaded', () => {
    const m = new SyncManifestManager(null, { storage: memoryStorage() })
    m.setIgnorePatterns(['  .git/**  ', '*.psd'])
    expect(m.getIgnorePatterns()).toEqual(['*.psd'])
    const stored = memoryStorage({ [MANIFEST_STORAGE_KEY]: JSON.stringify({ ignorePatterns: ['node_modules/**', 'build'] }) })
    expect(new SyncManifestManager(null, { storage: stored }).getIgnorePatterns()).toEqual(['build'])
  })

  it('falls back to a fresh record for unreadable storage', () => {
    for (const text of ['not json', '[1,2]', 'null', '"text"']) {
      const m = new SyncManifestManager('/r', { storage: memoryStorage({ [MANIFEST_STORAGE_KEY]: text }) })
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
    const m = new SyncManifestManager(null, { storage: memoryStorage() })
    m.setEntry(entry('Photos', { isFolder: true, localSize: 0 }))
    m.setEntry(entry('a/report.txt', { localSize: 7 }))
    expect(m.findEntryBySizeAndName(0, 'Photos')?.relativePath).toBe('Photos')
    expect(m.findEntryBySizeAndName(7, 'report.txt')?.relativePath).toBe('a/report.txt')
    expect(m.findEntryBySizeAndName(8, 'report.txt')).toBeUndefined()
  })

  it('drops the entries when the account or the root changes, and keeps them otherwise', () => {
    const m = new SyncManifestManager('/r', { storage: memoryStorage() })
    m.bindAccount('7')
    m.setEntry(entry('a.txt'))
    expect(m.bindAccount('7')).toBe(false)
    expect(m.getEntry('a.txt')).toBeDefined()
    expect(m.bindAccount('8')).toBe(true)
    expect(m.listEntries()).toEqual([])
    m.setEntry(entry('b.txt'))
    m.setSyncRoot('/elsewhere')
    expect(m.getEntry('b.txt')).toBeUndefined()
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
    const m = new SyncManifestManager(null, { storage: memoryStorage(), fs: nodeSyncFs() })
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
      storage.setItem = (k, v) => void (stored++, setItem(k, v))
      const fs = memoryFs()
      await fs.mkdir('/root')
      let copies = 0
      const writeText = fs.writeText
      fs.writeText = async (p, t) => void (p.includes('manifest.json.tmp_') && copies++, await writeText(p, t))
      const m = new SyncManifestManager(null, { storage, fs })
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

  it('is taken when it has entries (even none), ignored without them', async () => {
    for (const [file, taken] of [
      [{ entries: {}, syncMode: 'selective' }, true],
      [{ syncMode: 'selective' }, false],
    ] as const) {
      const r = root()
      mkdirSync(join(r, '.korvantis_sync'))
      writeFileSync(join(r, '.korvantis_sync', 'manifest.json'), JSON.stringify(file))
      const m = new SyncManifestManager(null, { storage: memoryStorage(), fs: nodeSyncFs() })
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
  ] as const)('%s with %j → %s', (path, patterns, ignored) => {
    expect(isIgnored(path, patterns)).toBe(ignored)
  })

  it('turns globs into anchored, case-blind expressions with literal punctuation', () => {
    expect(globToRegex('a+b(1).txt').test('A+B(1).TXT')).toBe(true)
    expect(globToRegex('**/x').test('x')).toBe(true)
    expect(globToRegex('*.md').test('a/b.md')).toBe(false)
  })
})
