// The upload engine against the local service: every mode, resume, faults and
// what object storage receives.

import { createHash, randomBytes } from 'node:crypto'
import { appendFileSync, closeSync, mkdtempSync, openSync, rmSync, statSync, truncateSync, utimesSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { flushResumeWrites, readResumeRecord, resetResumeStoreForTests, uploadFile, uploadIdentity, type UploadResult } from '@korvantis/upload-core'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { STORAGE_KEYS } from '../storage'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { configFor, startService, useConfig, type TestService } from '../../testing/service'
import { fileAnswers } from '../../testing/fileBridge'
import { installTestUploadHost } from '../../testing/uploadHost'

let service: TestService
let bridge: BridgeDouble
let dir: string
let token: string
const KiB = 1024

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url, { objectStorage: { hostSuffixes: [], localOrigin: service.storageUrl } }))
  installTestUploadHost()
  dir = mkdtempSync(join(tmpdir(), 'korvantis-upload-'))
}, 30_000)

afterAll(async () => {
  bridge?.uninstall()
  await service?.close()
  rmSync(dir, { recursive: true, force: true })
})

beforeEach(async () => {
  localStorage.clear()
  resetResumeStoreForTests()
  bridge = installBridgeDouble(fileAnswers())
  await service.harness.reset()
  const seeded = await service.harness.seed({ user: { email: 'up@example.test', password: 'pw-pw-pw-pw' }, entries: [{ name: 'Docs' }, { name: 'taken.txt', content: 'old' }] })
  token = seeded.token!
  localStorage.setItem(STORAGE_KEYS.token, token)
  await service.harness.clearStorage()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  return () => vi.restoreAllMocks()
})

function localFile(name: string, size: number): { path: string; bytes: Buffer; source: { localPath: string; name: string; size: number } } {
  const path = join(dir, `${Math.random().toString(36).slice(2)}-${name}`)
  const bytes = randomBytes(size)
  writeFileSync(path, bytes)
  return { path, bytes, source: { localPath: path, name, size } }
}

// Answers of the page's fetch come from another realm; copy them into this one first.
const sha = (b: Uint8Array) => createHash('sha256').update(Uint8Array.from(b)).digest('hex')

async function stored(result: UploadResult): Promise<Uint8Array> {
  expect(result.entry?.id).toBeDefined()
  return service.bytes(`drive/entries/${result.entry!.id}/download`, token)
}

async function storagePuts(): Promise<string[]> {
  return (await service.harness.storage()).requests.filter((r) => r.method === 'PUT').map((r) => r.path)
}

describe('upload modes', () => {
  it.each([
    ['chunked', { mode: 'chunked', chunk_size: 64 * KiB }, 300 * KiB + 7],
    ['s3-multipart', { mode: 's3-multipart', part_size: 64 * KiB }, 300 * KiB + 7],
    ['s3-direct', { mode: 's3-direct' }, 200 * KiB],
  ])('%s: the bytes arrive intact and object storage sees no credentials', async (_, uploads, size) => {
    await service.harness.configure({ uploads })
    const { bytes, source } = localFile('data.bin', size)
    const seen: number[] = []
    const result = await uploadFile({ source, targetFolderId: null, onProgress: (sent) => seen.push(sent) })
    expect(sha(await stored(result))).toBe(sha(bytes))
    expect(seen.at(-1)).toBe(size)
    const log = await service.harness.storage()
    expect(log.authorization_seen).toBe(false)
    expect(log.signature_seen).toBe(false)
  })

  it('a folder path creates the folders; a file object uploads like a local file', async () => {
    await service.harness.configure({ uploads: { mode: 's3-multipart', part_size: 64 * KiB } })
    const bytes = randomBytes(150 * KiB)
    const file = new File([bytes], 'pic.png', { type: 'image/png', lastModified: 5 })
    const result = await uploadFile({ source: file, relativePath: 'Trip/Day 1/pic.png' })
    expect(sha(await stored(result))).toBe(sha(bytes))
    const root = (await service.call('GET', 'drive/entries', token)).body as { entries: { data: Array<{ name: string }> } }
    expect(root.entries.data.map((e) => e.name)).toContain('Trip')
  })

  it('a failed init: a small file goes as one request, a large one fails with the init error', async () => {
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/upload/init', status: 500, body: { message: 'Init is down' } })
    const small = localFile('small.txt', 10 * KiB)
    expect(sha(await stored(await uploadFile({ source: small.source })))).toBe(sha(small.bytes))
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload')).toBe(1)

    const bigPath = join(dir, 'big.bin')
    closeSync(openSync(bigPath, 'w'))
    truncateSync(bigPath, 60 * 1024 * 1024)
    await expect(uploadFile({ source: { localPath: bigPath, name: 'big.bin', size: 60 * 1024 * 1024 } })).rejects.toThrow('Init is down')
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload')).toBe(1)
  })

  it('init answers that end the call at once', async () => {
    const skipped = await uploadFile({ source: localFile('taken.txt', 10).source, collisionBehavior: 'skip' })
    expect(skipped).toEqual({ skipped: true })

    const first = localFile('same.bin', 20 * KiB)
    await uploadFile({ source: first.source })
    const progress: number[] = []
    const again = await uploadFile({ source: { ...first.source, name: 'copy.bin' }, onProgress: (s, t) => progress.push(s / t) })
    expect(again.deduplicated).toBe(true)
    expect(progress.at(-1)).toBe(1)

    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/upload/init', status: 200, body: { method: 'direct', url: 'http://x' } })
    await expect(uploadFile({ source: localFile('d.bin', 10).source })).rejects.toThrow('Unsupported upload method: direct')
  })
})

describe('resume and failures', () => {
  it('a failing part ends the upload with its error and keeps the record; the next call sends only the missing parts', async () => {
    await service.harness.configure({ uploads: { mode: 's3-multipart', part_size: 64 * KiB } })
    const { bytes, source } = localFile('five.bin', 5 * 64 * KiB)
    await service.harness.addFault({ method: 'PUT', path: '/storage/*', part_number: 4, status: 500, times: 1 })
    await expect(uploadFile({ source })).rejects.toThrow('Injected fault.')
    await flushResumeWrites()
    const record = readResumeRecord('multipart', uploadIdentity({ ...source, lastModified: undefined }, null, statMtime(source.localPath)))
    expect(record?.completedParts.map((p) => p.partNumber)).toEqual(expect.arrayContaining([1, 2, 3]))
    const sentBefore = (await storagePuts()).length

    // A new start of the page: the records come back from the database.
    resetResumeStoreForTests()
    await service.harness.clearRequests()
    const result = await uploadFile({ source })
    expect(sha(await stored(result))).toBe(sha(bytes))
    const puts = (await storagePuts()).slice(sentBefore)
    expect(puts.length).toBe(5 - record!.completedParts.length)
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/init')).toBe(0)
  })

  it('an expired upload starts over with a fresh init', async () => {
    await service.harness.configure({ uploads: { mode: 'chunked', chunk_size: 64 * KiB } })
    const { bytes, source } = localFile('exp.bin', 4 * 64 * KiB)
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/upload/chunk*', chunk_index: 2, status: 500, times: 1 })
    await expect(uploadFile({ source })).rejects.toThrow()
    await service.harness.expireUploads()
    await service.harness.clearRequests()
    const result = await uploadFile({ source })
    expect(sha(await stored(result))).toBe(sha(bytes))
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/init')).toBe(1)
  })

  const shrink = (path: string) => truncateSync(path, 100 * KiB)
  // Every piece then reads in full; the file's new length shows before finalize.
  const grow = (path: string) => appendFileSync(path, randomBytes(10 * KiB))
  it.each([
    // Parts are read by the core, chunks by the page.
    ['shrinks', 's3-multipart', 'transfer.put', shrink],
    ['grows', 's3-multipart', 'transfer.put', grow],
    ['shrinks', 'chunked', 'read_file_chunk', shrink],
    ['grows', 'chunked', 'read_file_chunk', grow],
  ])('a file that %s during its %s upload fails and leaves nothing on the drive', async (how, mode, reader, change) => {
    await service.harness.configure({ uploads: { mode, part_size: 64 * KiB, chunk_size: 64 * KiB } })
    const { path, source } = localFile(`${how}.bin`, 4 * 64 * KiB)
    let reads = 0
    bridge.answers[reader] = (a) => {
      if (++reads === 3) change(path)
      return fileAnswers()[reader]!(a)
    }
    await expect(uploadFile({ source })).rejects.toThrow(`"${how}.bin" changed while it was being uploaded`)
    const root = (await service.call('GET', 'drive/entries', token)).body as { entries: { data: Array<{ name: string }> } }
    expect(root.entries.data.map((e) => e.name)).not.toContain(`${how}.bin`)
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/finalize')).toBe(0)
  })

  // A small local file: its hash and status in one call to the core, one PUT
  // that the core checks around its read, and no stat of its own.
  it('a small file goes up from one hash-and-status call and one checked PUT', async () => {
    const { bytes, source } = localFile('one.bin', 20 * KiB)
    const seen: number[] = []
    const result = await uploadFile({ source, expected: { size: source.size, mtime: statMtime(source.localPath) }, onProgress: (sent) => seen.push(sent) })
    expect(sha(await stored(result))).toBe(sha(bytes))
    expect(bridge.names().filter((n) => n !== 'transfer.cancel')).toEqual(['compute_file_checksum', 'transfer.put'])
    expect(bridge.calls[0]!.args).toMatchObject({ withStatus: true })
    // Sent before its progress could show: it reports once, when done, and the core sends no events.
    expect(bridge.calls[1]!.args).toMatchObject({ progress: false })
    expect(seen).toEqual([source.size])
  })

  it('a small file whose hash and status the caller took starts at the service: the PUT checks the file is still so', async () => {
    const { path, bytes, source } = localFile('known.bin', 8 * KiB)
    const expected = { size: source.size, mtime: statMtime(path) }
    const result = await uploadFile({ source, expected, checksum: sha(bytes) })
    expect(sha(await stored(result))).toBe(sha(bytes))
    expect(bridge.names().filter((n) => n !== 'transfer.cancel')).toEqual(['transfer.put'])

    // Edited since: the same claim is refused and nothing is stored.
    const edited = localFile('known-edited.bin', 8 * KiB)
    const claim = { size: edited.source.size, mtime: statMtime(edited.path) }
    writeFileSync(edited.path, randomBytes(9 * KiB))
    await expect(uploadFile({ source: edited.source, expected: claim, checksum: sha(edited.bytes) })).rejects.toThrow('"known-edited.bin" changed while it was being uploaded')
    const root = (await service.call('GET', 'drive/entries', token)).body as { entries: { data: Array<{ name: string }> } }
    expect(root.entries.data.map((e) => e.name)).not.toContain('known-edited.bin')
  })

  it.each([
    ['its size', (s: { size: number; mtime: number }) => ({ ...s, size: s.size + 1 })],
    ['its modification time', (s: { size: number; mtime: number }) => ({ ...s, mtime: s.mtime - 1000 })],
  ])('a file whose %s differs from what the caller saw is refused before anything is sent', async (_, seen) => {
    const { source } = localFile('seen.bin', 4 * KiB)
    const expected = seen({ size: source.size, mtime: statMtime(source.localPath) })
    await expect(uploadFile({ source, expected })).rejects.toThrow('"seen.bin" changed while it was being uploaded')
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/init')).toBe(0)
  })

  // Invariant under test: a file is stored only as the content it had when its upload began.
  it.each([
    ['during its PUT: it fails and nothing is stored', 'during', null],
    ['after its PUT: the content it had is stored, whole', 'after', 'original'],
  ] as const)('a small file that changes %s', async (_, when, stores) => {
    await service.harness.configure({ uploads: { mode: 's3-direct' } })
    const { path, bytes, source } = localFile('moving.bin', 30 * KiB)
    bridge.answers['transfer.put'] = async (a) => {
      if (when === 'during') appendFileSync(path, 'more')
      const answer = await fileAnswers()['transfer.put']!(a)
      if (when === 'after') writeFileSync(path, randomBytes(30 * KiB))
      return answer
    }
    if (stores === null) {
      await expect(uploadFile({ source })).rejects.toThrow('"moving.bin" changed while it was being uploaded')
      expect(await service.harness.count('POST', '/api/client/v1/drive/upload/finalize')).toBe(0)
    } else {
      expect(sha(await stored(await uploadFile({ source })))).toBe(sha(bytes))
    }
  })

  // Invariant under test: a file sent in one call is stored only as the content it had when it was hashed.
  it('a small file sent in one call that changes between its hash and its PUT is not stored, and nothing is finalized', async () => {
    await service.harness.configure({ uploads: { mode: 's3-direct' } })
    const { path, source } = localFile('between.bin', 12 * KiB)
    const expected = { size: source.size, mtime: statMtime(path) }
    bridge.answers['transfer.put'] = async (a) => {
      // The same size, another content and time.
      writeFileSync(path, randomBytes(12 * KiB))
      utimesSync(path, new Date(), new Date(expected.mtime + 5000))
      return fileAnswers()['transfer.put']!(a)
    }
    await expect(uploadFile({ source, expected })).rejects.toThrow('"between.bin" changed while it was being uploaded')
    expect(bridge.names()[0]).toBe('compute_file_checksum')
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/init')).toBe(1)
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload/finalize')).toBe(0)
    expect(await storagePuts()).toEqual([])
  })

  it('an unreadable file is a clear error', async () => {
    await expect(uploadFile({ source: { localPath: join(dir, 'missing.bin'), name: 'missing.bin', size: 10 } })).rejects.toThrow(/^Cannot read "missing.bin"/)
  })

  it('a cancellation during init is the cancellation, not the fallback', async () => {
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/upload/init', latency_ms: 2000 })
    const controller = new AbortController()
    const call = uploadFile({ source: localFile('c.bin', 10).source, signal: controller.signal })
    setTimeout(() => controller.abort('Cancelled by user'), 200)
    await expect(call).rejects.toMatchObject({ name: 'RequestCancelledError', message: 'Cancelled by user' })
    expect(await service.harness.count('POST', '/api/client/v1/drive/upload')).toBe(0)
  })

  it('the service in maintenance is the service\'s message', async () => {
    await service.harness.configure({ maintenance: { active: true, message: 'Back soon' } })
    // The fallback meets the same answer; its message is what the user reads.
    await expect(uploadFile({ source: localFile('m.bin', 10).source })).rejects.toThrow('Back soon')
  })
})

function statMtime(path: string): number {
  return Math.floor(statSync(path).mtimeMs)
}
