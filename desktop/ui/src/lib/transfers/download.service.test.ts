// Downloads to disk against the local service: streamed to a temporary name,
// renamed into place only when complete, nothing left behind on failure.

import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { STORAGE_KEYS } from '../storage'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { fileAnswers } from '../../testing/fileBridge'
import { configFor, startService, useConfig, type TestService } from '../../testing/service'
import { downloadEntryTo, downloadToPath, RANGE_PIECE } from './download'

let service: TestService
let bridge: BridgeDouble
let dir: string
let ids: Record<string, number>
const MiB = 1024 * 1024
const big = randomBytes(9 * MiB + 123)
const sha = (b: Uint8Array) => createHash('sha256').update(Uint8Array.from(b)).digest('hex')

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url, { objectStorage: { hostSuffixes: [], localOrigin: service.storageUrl } }))
}, 30_000)

afterAll(async () => {
  bridge?.uninstall()
  await service?.close()
})

/**
 * Fetch through a hook that sees each request and answer. The test DOM's fetch
 * keeps answers by address whatever the request's cache mode or range, and the
 * service is reset between tests so ids come again: the hook asks past it.
 */
function hookFetch(edit: (headers: Headers, init: RequestInit | undefined) => void, answer: (r: Response, n: number) => Response = (r) => r): void {
  const real = globalThis.fetch
  let n = 0
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const headers = new Headers(init?.headers)
    edit(headers, init)
    headers.set('Cache-Control', 'no-cache')
    return answer(await real(input, { ...init, headers }), ++n)
  })
}

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), 'korvantis-download-'))
  localStorage.clear()
  bridge = installBridgeDouble(fileAnswers())
  await service.harness.reset()
  const seeded = await service.harness.seed({
    user: { email: 'down@example.test', password: 'pw-pw-pw-pw' },
    entries: [{ name: 'big.bin', base64: big.toString('base64') }, { name: 'small.txt', content: 'hello' }],
  })
  ids = seeded.ids
  localStorage.setItem(STORAGE_KEYS.token, seeded.token!)
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  return () => {
    vi.restoreAllMocks()
    rmSync(dir, { recursive: true, force: true })
  }
})

describe('downloads to disk', () => {
  it.each([
    // Object storage's bytes are written by the core; the service's come through the page.
    ['storage', 'transfer.get'],
    ['service', 'fs.write'],
  ])('a large file through %s URLs arrives intact, at its name only when complete', async (host, writer) => {
    await service.harness.configure({ downloads: { url_host: host } })
    const target = join(dir, 'sub', 'big.bin')
    let sawTargetEarly = false
    const writes: Record<string, number> = { 'transfer.get': 0, 'fs.write': 0 }
    for (const name of Object.keys(writes)) {
      const answer = fileAnswers()[name]!
      bridge.answers[name] = (a) => {
        writes[name]!++
        if (existsSync(target)) sawTargetEarly = true
        return answer(a)
      }
    }
    const progress: number[] = []
    const result = await downloadToPath(target, ids['big.bin'], null, undefined, (bytes) => progress.push(bytes))
    expect(result).toEqual({ success: true, targetPath: target, bytesWritten: big.length })
    expect(sha(readFileSync(target))).toBe(sha(big))
    expect(writes[writer]).toBeGreaterThanOrEqual(1)
    expect(writes[writer === 'fs.write' ? 'transfer.get' : 'fs.write']).toBe(0)
    expect(sawTargetEarly).toBe(false)
    expect(progress.at(-1)).toBe(big.length)
    expect(readdirSync(join(dir, 'sub'))).toEqual(['big.bin'])
  })

  it("sync's large file comes from object storage through the core, a small one from the service in one request", async () => {
    for (const [name, size, bytes] of [['big.bin', big.length, big], ['small.txt', 5, Buffer.from('hello')]] as const) {
      await service.harness.clearRequests()
      const byCore = () => bridge.names().filter((n) => n === 'transfer.get').length
      const before = byCore()
      const target = join(dir, `synced-${name}`)
      expect(await downloadEntryTo(target, ids[name]!, size, undefined)).toBe(size)
      expect(sha(readFileSync(target))).toBe(sha(bytes))
      const large = size > RANGE_PIECE
      expect(byCore() - before).toBe(large ? 1 : 0)
      expect(await service.harness.count('POST', '/api/client/v1/drive/download-urls')).toBe(large ? 1 : 0)
    }
  })

  it('a large file is read in byte ranges, so no one answer holds more than a piece', async () => {
    // The service's own address, which the page reads.
    await service.harness.configure({ downloads: { url_host: 'service' } })
    const asked: (string | null)[] = []
    hookFetch((headers, init) => void (init?.method === 'GET' && asked.push(headers.get('range'))))
    const target = join(dir, 'big.bin')
    expect(await downloadEntryTo(target, ids['big.bin'], big.length, undefined)).toBe(big.length)
    expect(sha(readFileSync(target))).toBe(sha(big))
    expect(asked.sort()).toEqual([`bytes=0-${RANGE_PIECE - 1}`, `bytes=${RANGE_PIECE}-${big.length - 1}`])
  })

  it.each([
    ['a server that ignores ranges is read as one stream', (h: Headers) => h.delete('range'), undefined],
    ['a piece of another version fails the download', () => {}, (r: Response, n: number) => (n === 2 ? new Response(r.body, { status: 206, headers: { 'content-range': r.headers.get('content-range')!, etag: '"other"' } }) : r)],
  ] as const)('%s', async (_, editRequest, editAnswer) => {
    await service.harness.configure({ downloads: { url_host: 'service' } })
    hookFetch(editRequest, editAnswer)
    const target = join(dir, 'big.bin')
    const call = downloadEntryTo(target, ids['big.bin'], big.length, undefined)
    if (editAnswer) {
      await expect(call).rejects.toThrow('The file changed on the drive while it was downloaded')
      expect(readdirSync(dir)).toEqual([])
    } else {
      expect(await call).toBe(big.length)
      expect(sha(readFileSync(target))).toBe(sha(big))
    }
  })

  it('a direct URL that fails falls back to the service stream', async () => {
    await service.harness.addFault({ method: 'GET', path: '/storage/*', status: 503 })
    const target = join(dir, 'small.txt')
    await downloadToPath(target, ids['small.txt'])
    expect(readFileSync(target, 'utf8')).toBe('hello')
    expect(await service.harness.count('POST', '/api/client/v1/drive/download')).toBe(1)
  })

  it('a connection cut mid-file leaves neither the file nor its temporary', async () => {
    await service.harness.addFault({ method: 'GET', path: '/storage/*', drop_after_bytes: 5 * MiB })
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/download', drop_after_bytes: 5 * MiB })
    const target = join(dir, 'big.bin')
    await expect(downloadToPath(target, ids['big.bin'])).rejects.toThrow()
    expect(readdirSync(dir)).toEqual([])
  })

  it('a cancelled download leaves nothing and an existing file untouched', async () => {
    await service.harness.addFault({ method: 'GET', path: '/storage/*', latency_ms: 300 })
    const target = join(dir, 'big.bin')
    writeFileSync(target, 'keep me')
    const controller = new AbortController()
    const call = downloadToPath(target, ids['big.bin'], null, controller.signal)
    setTimeout(() => controller.abort(), 100)
    await expect(call).rejects.toMatchObject({ name: 'RequestCancelledError' })
    expect(readdirSync(dir)).toEqual(['big.bin'])
    expect(readFileSync(target, 'utf8')).toBe('keep me')
  })

  it.each([
    ['255 ASCII bytes', 'a'.repeat(251) + '.txt'],
    ['255 bytes of CJK', '漢'.repeat(85)],
    ['252 bytes of emoji', '😀'.repeat(63)],
  ])('a file whose name is %s arrives under that name', async (_, name) => {
    const target = join(dir, name)
    await downloadToPath(target, ids['small.txt'])
    expect(readFileSync(target, 'utf8')).toBe('hello')
    expect(readdirSync(dir)).toEqual([name])
  })

  it('a write that fails names the target, never the temporary file', async () => {
    bridge.answers['fs.write'] = () => {
      throw `cannot write: No space left on device`
    }
    bridge.answers['fs.open'] = (a) => {
      const path = String(a.path)
      if (path.includes('.korvantis-download')) throw `cannot write ${path}: No space left on device`
      return fileAnswers()['fs.open']!(a)
    }
    const target = join(dir, 'small.txt')
    const failure: unknown = await downloadToPath(target, ids['small.txt']).catch((e: unknown) => e)
    expect(failure).toBe(`cannot write ${target}: No space left on device`)
    expect(readdirSync(dir)).toEqual([])
  })

  it('a record with a URL but no id, whose fetch fails, names the target', async () => {
    const target = join(dir, 'x.bin')
    await expect(downloadToPath(target, null, { url: `${service.storageUrl}/storage/nothing`, name: 'x.bin' })).rejects.toThrow(
      `Cannot download file: no entryId or URL available for ${target}`,
    )
  })
})
