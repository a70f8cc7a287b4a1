// The engine's reading of a small upload's one call: every answer the call can
// end with is read as the engine reads its own requests' answers, and the
// requests the engine still makes itself are exactly the ones the call left.
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { changedError, uploadFile, uploadIdentity, type UploadRequest } from './engine'
import { HttpError, HttpNetworkError, RequestCancelledError } from './errors'
import { composedSendSmall } from './small'
import { setUploadHost, type SmallUploadAnswer, type SmallUploadRequest, type UploadHost } from './host'
import { ensureResumeStore, resetResumeStoreForTests, writeResumeRecord } from './resumeStore'

const HASH = 'a'.repeat(64)
const STATUS = { size: 12, mtime: 1_700_000_000_000 }
const file = { ok: true as const, value: { ...STATUS, hash: HASH, ino: '7' } }
const ok = <T>(data: T) => ({ ok: true as const, value: { status: 200, data } })
const fail = (error: unknown) => ({ ok: false as const, error })
const direct = { method: 's3-direct', upload_id: 'u1', url: 'http://storage.test/o', headers: {} }
const entry = { id: 41, name: 'a.txt' }

interface Seen {
  small: SmallUploadRequest[]
  service: string[]
  transfers: string[]
  puts: number
}

function hostFor(answer: SmallUploadAnswer | null, seen: Seen): UploadHost {
  const refuse = () => Promise.reject(new Error('not in this test'))
  return {
    paths: { init: '/init', finalize: '/finalize', single: '/single' },
    async serviceRequest<T>(url: string) {
      seen.service.push(url)
      if (url === '/finalize') return { status: 200, data: { data: entry } as T }
      if (url === '/init') return { status: 200, data: direct as T }
      return { status: 200, data: { upload_id: 'u1', chunkSize: 12, total_chunks: 1, endpoints: {} } as T }
    },
    async transferRequest<T>(options: { url: string }) {
      seen.transfers.push(options.url)
      return { status: 200, data: { data: entry } as T, headers: {} }
    },
    readFileChunk: async (_p, _o, size) => new Uint8Array(size),
    computeFileChecksum: refuse,
    checksumWithStatus: async () => ({ ...STATUS, hash: HASH }),
    readWholeFile: refuse,
    statFile: async () => STATUS,
    transport: { readsSource: () => true, put: async () => (seen.puts++, { status: 200, headers: {}, checked: true }) },
    ...(answer ? { sendSmall: async (request: SmallUploadRequest) => (seen.small.push(request), answer) } : {}),
  }
}

const source = { localPath: '/d/a.txt', name: 'a.txt', size: STATUS.size }
const request = (over: Partial<UploadRequest> = {}): UploadRequest => ({ source, expected: STATUS, targetFolderId: 5, ...over })

beforeEach(() => resetResumeStoreForTests())
afterEach(() => setUploadHost(null))

describe('a small upload in one call', () => {
  const cases: Array<{
    name: string
    answer: SmallUploadAnswer
    result?: unknown
    error?: unknown
    service?: string[]
    transfers?: string[]
    puts?: number
  }> = [
    { name: 'the direct path end to end', answer: { file, init: ok(direct), put: { ok: true, value: { status: 200, headers: {}, checked: true } }, finalize: ok({ data: entry }) }, result: { entry } },
    { name: 'a skip', answer: { file, init: ok({ skipped: true }) }, result: { skipped: true } },
    { name: 'a known content', answer: { file, init: ok({ deduplicated: true, entry }) }, result: { entry, deduplicated: true } },
    { name: 'an entry at once', answer: { file, init: ok({ data: entry }) }, result: { entry } },
    // Chunks through the service, the init answer already asked: no second init.
    { name: 'a chunked answer', answer: { file, init: ok({ method: 'chunked', upload_id: 'u1', chunkSize: 12, total_chunks: 1, endpoints: { upload: '/chunk', finalize: '/finalize' } }) }, result: { entry }, service: ['/finalize'], transfers: ['/chunk'] },
    // An address the call does not send to: the page's own byte step, then its finalize.
    { name: 'a direct PUT left to the page', answer: { file, init: ok(direct) }, result: { entry }, service: ['/finalize'], puts: 1 },
    // An init that fails is the single-POST fallback, as always.
    { name: 'init failing', answer: { file, init: fail(new HttpError(500, { message: 'boom' })) }, result: { entry }, transfers: ['/single'] },
    { name: 'init cancelled', answer: { file, init: fail(new RequestCancelledError()) }, error: RequestCancelledError },
    { name: 'a file changed before its PUT', answer: { file, init: ok(direct), put: fail(changedError('a.txt')) }, error: '"a.txt" changed while it was being uploaded; upload it again.' },
    { name: 'storage refusing', answer: { file, init: ok(direct), put: fail(new HttpError(403, '<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>')) }, error: HttpError },
    { name: 'a lost connection at the PUT', answer: { file, init: ok(direct), put: fail(new HttpNetworkError()) }, error: HttpNetworkError },
    { name: 'a finalize skipped', answer: { file, init: ok(direct), put: { ok: true, value: { status: 200, headers: {}, checked: true } }, finalize: ok({ skipped: true }) }, result: { skipped: true } },
    { name: 'a finalize refused', answer: { file, init: ok(direct), put: { ok: true, value: { status: 200, headers: {}, checked: true } }, finalize: fail(new HttpError(409, { message: 'Already being completed' })) }, error: 'Already being completed' },
    { name: 'a finalize cut off', answer: { file, init: ok(direct), put: { ok: true, value: { status: 200, headers: {}, checked: true } }, finalize: fail(new HttpNetworkError()) }, error: HttpNetworkError },
    { name: 'a file changed from what the scan saw', answer: { file: { ok: false, error: new Error('x'), changed: true } }, error: '"a.txt" changed while it was being uploaded; upload it again.' },
    { name: 'a file that cannot be read', answer: { file: { ok: false, error: new Error('Permission denied (os error 13)'), changed: false } }, error: 'Cannot read "a.txt": Permission denied (os error 13)' },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const seen: Seen = { small: [], service: [], transfers: [], puts: 0 }
      setUploadHost(hostFor(c.answer, seen))
      const run = uploadFile(request())
      if (c.error === undefined) await expect(run).resolves.toEqual(c.result)
      else if (typeof c.error === 'string') await expect(run).rejects.toThrow(c.error)
      else await expect(run).rejects.toBeInstanceOf(c.error)
      expect(seen.service).toEqual(c.service ?? [])
      expect(seen.transfers).toEqual(c.transfers ?? [])
      expect(seen.puts).toBe(c.puts ?? 0)
    })
  }

  it('the call gets both bodies as the engine would send them, without what it fills itself', async () => {
    const seen: Seen = { small: [], service: [], transfers: [], puts: 0 }
    setUploadHost(hostFor({ file, init: ok({ skipped: true }) }, seen))
    await uploadFile(request({ relativePath: 'Docs/a.txt', collisionBehavior: 'skip' }))
    expect(seen.small).toEqual([
      expect.objectContaining({
        path: '/d/a.txt',
        expected: STATUS,
        contentType: 'text/plain',
        initBody: { filename: 'a.txt', size: 12, mime: 'text/plain', parent_id: 5, relative_path: 'Docs', behavior: 'skip', is_vault: false },
        finalizeBody: { parent_id: 5, relative_path: 'Docs', behavior: 'skip' },
      }),
    ])
  })

  it('goes the ordinary way for a larger file, a resume record, an unknown status, a hash taken already, or a file it could not hash at the status its source gave', async () => {
    const big = { localPath: '/d/big.bin', name: 'big.bin', size: 2 * 1024 * 1024 }
    const resumable = { localPath: '/d/r.bin', name: 'r.bin', size: STATUS.size }
    await ensureResumeStore()
    await writeResumeRecord('chunked', uploadIdentity({ ...resumable, lastModified: STATUS.mtime }), {
      uploadId: 'old', chunkSize: 12, totalChunks: 1, uploadedChunks: [], uploadEndpoint: '/chunk', fileName: 'r.bin', fileSize: 12, updatedAt: Date.now(),
    } as never)
    const unreadable: SmallUploadAnswer = { file: { ok: false, error: new Error('busy'), changed: true } }
    for (const [req, answer, asked] of [
      [request({ source: big, expected: { size: big.size, mtime: STATUS.mtime } }), { file }, false],
      [request({ source: resumable }), { file }, false],
      [request({ expected: null }), { file }, false], // no status known ahead to find its records by
      [request({ source: { ...source, lastModified: STATUS.mtime }, expected: null }), unreadable, true],
      [request({ checksum: HASH }), { file }, false],
    ] as const) {
      const seen: Seen = { small: [], service: [], transfers: [], puts: 0 }
      setUploadHost({ ...hostFor(answer, seen), statFile: async () => ({ size: req.source.size, mtime: STATUS.mtime }), checksumWithStatus: async () => ({ size: req.source.size, mtime: STATUS.mtime, hash: HASH }) })
      await uploadFile(req).catch(() => null)
      expect(seen.small.length > 0, req.source.name).toBe(asked)
      expect(seen.service[0], req.source.name).toBe('/init')
    }
  })

  // Invariant: a file shows "synced" only for content the drive holds.
  it.each([
    ['finalized', null, null, ['/init', 'put', '/finalize', 'badge'], true],
    ['finalize refused', new HttpError(409, { message: 'Already being completed' }), null, ['/init', 'put', '/finalize'], false],
    ['the badge refused: the upload still stands', null, new Error('gone'), ['/init', 'put', '/finalize', 'badge'], false],
  ] as const)('a badge asked of the call goes on only after a finalize that succeeded (%s)', async (_, finalizeError, badgeError, steps, badged) => {
    const order: string[] = []
    const after = { ...STATUS, ctimeNs: '5.000000000', ino: '7' }
    const seen: Seen = { small: [], service: [], transfers: [], puts: 0 }
    const base = hostFor(null, seen)
    const host: UploadHost = {
      ...base,
      async serviceRequest<T>(url: string, options?: unknown) {
        order.push(url)
        if (url === '/finalize' && finalizeError) throw finalizeError
        return base.serviceRequest<T>(url, options as never)
      },
      transport: { readsSource: () => true, put: async () => (order.push('put'), { status: 200, headers: {}, checked: true }) },
      badgeWithStatus: async () => {
        order.push('badge')
        if (badgeError) throw badgeError
        return after
      },
    }
    host.sendSmall = composedSendSmall(host)
    setUploadHost(host)
    const run = uploadFile(request({ badge: 'synced' }))
    if (finalizeError) await expect(run).rejects.toThrow('Already being completed')
    else await expect(run).resolves.toEqual(badged ? { entry, badged: after } : { entry })
    expect(order).toEqual(steps)
  })
})
