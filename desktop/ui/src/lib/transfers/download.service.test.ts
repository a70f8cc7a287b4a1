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
import { downloadToPath } from './download'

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
  it.each([['storage'], ['service']])('a large file through %s URLs arrives intact, at its name only when complete', async (host) => {
    await service.harness.configure({ downloads: { url_host: host } })
    const target = join(dir, 'sub', 'big.bin')
    let sawTargetEarly = false
    let writes = 0
    const write = fileAnswers()['fs.write']!
    bridge.answers['fs.write'] = (a) => {
      writes++
      if (existsSync(target)) sawTargetEarly = true
      return write(a)
    }
    const progress: number[] = []
    const result = await downloadToPath(target, ids['big.bin'], null, undefined, (bytes) => progress.push(bytes))
    expect(result).toEqual({ success: true, targetPath: target, bytesWritten: big.length })
    expect(sha(readFileSync(target))).toBe(sha(big))
    expect(writes).toBeGreaterThan(1)
    expect(sawTargetEarly).toBe(false)
    expect(progress.at(-1)).toBe(big.length)
    expect(readdirSync(join(dir, 'sub'))).toEqual(['big.bin'])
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

  it('a record with a URL but no id, whose fetch fails, names the target', async () => {
    const target = join(dir, 'x.bin')
    await expect(downloadToPath(target, null, { url: `${service.storageUrl}/storage/nothing`, name: 'x.bin' })).rejects.toThrow(
      `Cannot download file: no entryId or URL available for ${target}`,
    )
  })
})
