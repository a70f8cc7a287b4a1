import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { folderPart, uploadIdentity } from './engine'
import { filesFromDrop } from './drop'
import {
  ensureResumeStore,
  LOCAL_KEYS,
  readResumeRecord,
  resetResumeStoreForTests,
  resumeBackend,
  RESUME_DB,
  RESUME_LIFETIME_MS,
  writeResumeRecord,
  type MultipartResumeRecord,
} from './resumeStore'
import { sha1Hex } from './sha1'
import { trackProgress, tuningProfile } from './tuning'

const NOW = 1_800_000_000_000

function record(updatedAt: number, extra: Partial<MultipartResumeRecord> = {}): MultipartResumeRecord {
  return {
    uploadId: 'u1', partSize: 10, totalParts: 3, partEndpoint: 'http://x/part', finalizeEndpoint: null, statusEndpoint: null, abortEndpoint: null,
    completedParts: [], fileName: 'a.bin', fileSize: 30, mimeType: 'application/octet-stream', lastModified: 1, relativePath: null, updatedAt, ...extra,
  }
}

async function dbRecords(store: string): Promise<Array<Record<string, unknown>>> {
  const db = await new Promise<IDBDatabase>((ok) => {
    const r = indexedDB.open(RESUME_DB, 1)
    r.onsuccess = () => ok(r.result)
  })
  const rows = await new Promise<Array<Record<string, unknown>>>((ok) => {
    const r = db.transaction(store, 'readonly').objectStore(store).getAll()
    r.onsuccess = () => ok(r.result as Array<Record<string, unknown>>)
  })
  db.close()
  return rows
}

describe('resume records', () => {
  beforeEach(() => {
    localStorage.clear()
    resetResumeStoreForTests(() => NOW)
  })
  afterEach(async () => {
    resetResumeStoreForTests()
    await new Promise<void>((ok) => {
      const r = indexedDB.deleteDatabase(RESUME_DB)
      r.onsuccess = r.onerror = () => ok()
    })
  })

  it('a record older than 24 hours is not applied; one just inside is', async () => {
    localStorage.setItem(
      LOCAL_KEYS.multipart,
      JSON.stringify({ old: record(NOW - RESUME_LIFETIME_MS - 1), fresh: record(NOW - RESUME_LIFETIME_MS) }),
    )
    await ensureResumeStore()
    expect(readResumeRecord('multipart', 'old')).toBeUndefined()
    expect(readResumeRecord('multipart', 'fresh')).toBeDefined()
  })

  it('merges local storage into the database: the newer record wins and the keys go', async () => {
    await ensureResumeStore()
    await writeResumeRecord('multipart', 'same', record(NOW - 5000, { uploadId: 'from-db' }))
    await writeResumeRecord('multipart', 'db-only', record(NOW - 5000))
    resetResumeStoreForTests(() => NOW)
    localStorage.setItem(LOCAL_KEYS.multipart, JSON.stringify({ same: record(NOW - 10, { uploadId: 'from-local' }), 'local-only': record(NOW - 10) }))
    localStorage.setItem(LOCAL_KEYS.chunked, 'not json')
    await ensureResumeStore()
    expect(resumeBackend()).toBe('indexeddb')
    expect(readResumeRecord('multipart', 'same')?.uploadId).toBe('from-local')
    const rows = await dbRecords('multipart')
    expect(rows.map((r) => r.id).sort()).toEqual(['db-only', 'local-only', 'same'])
    expect(rows.find((r) => r.id === 'same')?.uploadId).toBe('from-local')
    expect(localStorage.getItem(LOCAL_KEYS.multipart)).toBeNull()
    expect(localStorage.getItem(LOCAL_KEYS.chunked)).toBeNull()
  })

  it('writes of one identity reach the store in the order they were made', async () => {
    await ensureResumeStore()
    const writes = [1, 2, 3, 4, 5].map((n) =>
      writeResumeRecord('multipart', 'x', record(NOW, { completedParts: Array.from({ length: n }, (_, i) => ({ partNumber: i + 1, etag: 'e', size: 10 })) })),
    )
    await Promise.all(writes)
    const rows = await dbRecords('multipart')
    expect((rows[0]!.completedParts as unknown[]).length).toBe(5)
  })

  it('without IndexedDB the records live in local storage', async () => {
    const saved = globalThis.indexedDB
    vi.stubGlobal('indexedDB', undefined)
    try {
      await ensureResumeStore()
      expect(resumeBackend()).toBe('localstorage')
      await writeResumeRecord('multipart', 'k', record(NOW))
      expect(Object.keys(JSON.parse(localStorage.getItem(LOCAL_KEYS.multipart)!))).toEqual(['k'])
    } finally {
      vi.stubGlobal('indexedDB', saved)
    }
  })
})

describe('tuning', () => {
  it.each([
    ['save-data wins over strong hardware', { saveData: true, hardwareConcurrency: 16, deviceMemory: 16, downlink: 100 }, 1],
    ['2g', { effectiveType: '2g', hardwareConcurrency: 16 }, 1],
    ['3g', { effectiveType: '3g', hardwareConcurrency: 16, deviceMemory: 16, downlink: 50 }, 2],
    ['nothing reported', {}, 3],
    ['8 processors', { hardwareConcurrency: 8 }, 4],
    ['8 processors, 8 GiB, fast link', { hardwareConcurrency: 8, deviceMemory: 8, downlink: 20 }, 5],
    ['memory without a fast link', { hardwareConcurrency: 8, deviceMemory: 8, downlink: 10 }, 4],
  ])('%s', (_, signals, both) => {
    const p = tuningProfile(signals)
    expect([p.multipartParallelism, p.chunkParallelism]).toEqual([both, both])
    expect(p.stallThresholdMs).toBe(4000)
  })

  it('smooths the speed and restarts its window after a stall', () => {
    let t = 0
    const target = { uploadedBytes: 0, progress: 0, uploadSpeed: 0 }
    const report = trackProgress(target, 4000, () => t)
    t = 1000
    report(1000, 4000)
    expect(target.uploadSpeed).toBe(1000)
    expect(target.progress).toBe(25)
    t = 2000
    report(3000, 4000)
    expect(target.uploadSpeed).toBeCloseTo(0.2 * 2000 + 0.8 * 1000)
    t = 10_000 // a stall: the next sample does not count the quiet time
    report(3000, 4000)
    t = 11_000
    report(4000, 4000)
    expect(target.uploadSpeed).toBeCloseTo(0.2 * 1000 + 0.8 * 1200)
    expect(target.progress).toBe(100)
  })
})

describe('identity and paths', () => {
  it('identity of a file object follows its path, size and time', () => {
    const file = new File(['abc'], 'a.txt', { lastModified: 42 })
    expect(uploadIdentity(file)).toBe(sha1Hex('a.txt-3-42'))
    expect(uploadIdentity(file, 'Docs/a.txt')).toBe(sha1Hex('Docs/a.txt-3-42'))
  })

  it('two local files of one name and size never share an identity', () => {
    const a = uploadIdentity({ localPath: '/home/u/one/report.pdf', name: 'report.pdf', size: 10 })
    const b = uploadIdentity({ localPath: '/home/u/two/report.pdf', name: 'report.pdf', size: 10 })
    const changed = uploadIdentity({ localPath: '/home/u/one/report.pdf', name: 'report.pdf', size: 10, lastModified: 7 })
    expect(new Set([a, b, changed]).size).toBe(3)
  })

  it.each([
    ['a/b/c.txt', 'a/b'],
    ['\\\\x\\y.txt', 'x'],
    ['//top.txt', null],
    ['', null],
  ])('folder part of %s', (path, expected) => expect(folderPart(path)).toBe(expected))

  it('sha1 matches a known value', () => {
    expect(sha1Hex('abc')).toBe('a9993e364706816aba3e25717850c26c9cd0d89d')
  })
})

describe('dropped files', () => {
  type Node = { name: string; children?: Node[] }
  function entry(node: Node): unknown {
    if (!node.children) return { name: node.name, isFile: true, isDirectory: false, file: (ok: (f: File) => void) => ok(new File(['x'], node.name)) }
    let given = false
    return {
      name: node.name,
      isFile: false,
      isDirectory: true,
      createReader: () => ({
        readEntries: (ok: (e: unknown[]) => void) => {
          ok(given ? [] : node.children!.map(entry))
          given = true
        },
      }),
    }
  }

  it('keeps folder paths and leaves out hidden and system folders', async () => {
    const tree: Node = {
      name: 'A',
      children: [
        { name: 'B', children: [{ name: 'name.txt' }] },
        { name: '.git', children: [{ name: 'HEAD' }] },
        { name: '__MACOSX', children: [{ name: 'junk' }] },
        { name: 'Thumbs.db' },
        { name: 'top.txt' },
      ],
    }
    const data = { items: [{ kind: 'file', webkitGetAsEntry: () => entry(tree), getAsFile: () => null }], files: [] }
    const files = await filesFromDrop(data as unknown as DataTransfer)
    expect(files.map((f) => (f as File & { webkitRelativePath: string }).webkitRelativePath)).toEqual(['A/B/name.txt', 'A/top.txt'])
  })

  it('takes a file dropped by itself as the item gives it, even when its entry cannot be read', async () => {
    const own = new File(['own bytes'], 'report.txt')
    const unreadable = { name: 'report.txt', isFile: true, isDirectory: false, file: (_ok: unknown, fail: (e: unknown) => void) => fail(new Error('Path does not exist')) }
    const hidden = { name: '.DS_Store', isFile: true, isDirectory: false, file: () => undefined }
    const data = {
      items: [
        { kind: 'file', webkitGetAsEntry: () => unreadable, getAsFile: () => own },
        { kind: 'file', webkitGetAsEntry: () => hidden, getAsFile: () => new File(['x'], '.DS_Store') },
        { kind: 'file', webkitGetAsEntry: () => entry({ name: 'Folder', children: [{ name: 'inner.txt' }] }), getAsFile: () => new File([''], 'Folder') },
        { kind: 'string', webkitGetAsEntry: () => null, getAsFile: () => null },
      ],
      files: [],
    }
    const files = await filesFromDrop(data as unknown as DataTransfer)
    expect(files[0]).toBe(own)
    expect(files.map((f) => (f as File & { webkitRelativePath: string }).webkitRelativePath)).toEqual(['report.txt', 'Folder/inner.txt'])
  })
})
