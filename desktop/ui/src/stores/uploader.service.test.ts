// The transfer queue against the local service: a nested folder of many small
// files, downloads of several entries and archives into a chosen folder.

import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { resetResumeStoreForTests } from '@korvantis/upload-core'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { installTestUploadHost } from '../testing/uploadHost'
import { STORAGE_KEYS } from '../lib/storage'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { fileAnswers } from '../testing/fileBridge'
import { configFor, startService, useConfig, type TestService } from '../testing/service'
import { useSettingsStore } from './settings'
import { useUploaderStore } from './uploader'

let service: TestService
let bridge: BridgeDouble
let dir: string
let token: string
let ids: Record<string, number>

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url, { objectStorage: { hostSuffixes: [], localOrigin: service.storageUrl } }))
  installTestUploadHost()
}, 30_000)

afterAll(async () => {
  bridge?.uninstall()
  await service?.close()
})

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), 'korvantis-queue-'))
  localStorage.clear()
  resetResumeStoreForTests()
  bridge = installBridgeDouble({ ...fileAnswers(), 'notification.is_permission_granted': () => true, 'notification.notify': () => 1 })
  await service.harness.reset()
  const seeded = await service.harness.seed({
    user: { email: 'queue@example.test', password: 'pw-pw-pw-pw' },
    entries: [
      { name: 'Album', children: [{ name: 'one.txt', content: 'first' }, { name: 'Deep', children: [{ name: 'two.txt', content: 'second' }] }] },
      { name: 'note.txt', content: 'a note' },
    ],
  })
  token = seeded.token!
  ids = seeded.ids
  localStorage.setItem(STORAGE_KEYS.token, token)
  setActivePinia(createPinia())
  const settings = useSettingsStore()
  settings.askWhereToSave = false
  settings.defaultDownloadPath = dir
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  return () => {
    // The case's queue refreshes the drive a moment after its last upload;
    // ended with the case, that refresh cannot sign the next case out.
    useUploaderStore().$dispose()
    vi.restoreAllMocks()
    rmSync(dir, { recursive: true, force: true })
  }
})

async function remoteTree(parentId: number | null, prefix = ''): Promise<string[]> {
  const query = parentId === null ? '' : `?parent_id=${parentId}`
  const body = (await service.call('GET', `drive/entries${query}&per_page=1000`.replace(/^([^?]*)&/, '$1?'), token)).body as {
    folders: Array<{ id: number; name: string }>
    files: Array<{ name: string }>
  }
  const out = body.files.map((f) => prefix + f.name)
  for (const folder of body.folders) out.push(...(await remoteTree(folder.id, `${prefix}${folder.name}/`)))
  return out
}

describe('the queue against the service', () => {
  it('a folder of 1,000 small files in nested folders keeps its structure within the concurrency limit', { timeout: 120_000 }, async () => {
    const root = join(dir, 'Tree')
    const expected: string[] = []
    for (let a = 0; a < 10; a++)
      for (let b = 0; b < 10; b++) {
        mkdirSync(join(root, `a${a}`, `b${b}`), { recursive: true })
        for (let c = 0; c < 10; c++) {
          writeFileSync(join(root, `a${a}`, `b${b}`, `f${c}.txt`), `${a}${b}${c}`)
          expected.push(`Tree/a${a}/b${b}/f${c}.txt`)
        }
      }
    const settings = useSettingsStore()
    settings.maxConcurrentTransfers = 4
    const store = useUploaderStore()
    let most = 0
    const sampler = setInterval(() => (most = Math.max(most, store.queue.filter((i) => i.status === 'transferring').length)), 2)
    await store.addPaths([root], null)
    expect(store.queue).toHaveLength(1000)
    await vi.waitFor(() => expect(store.queue.every((i) => i.status === 'completed')).toBe(true), { timeout: 110_000, interval: 200 })
    clearInterval(sampler)
    expect(most).toBeGreaterThan(1)
    expect(most).toBeLessThanOrEqual(4)
    const onDrive = (await remoteTree(null)).filter((p) => p.startsWith('Tree/'))
    expect(onDrive.sort()).toEqual(expected.sort())
  })

  it.each([
    ['a name the service refuses', 'refused.txt', { method: 'POST', path: '/api/client/v1/drive/upload*', status: 422, body: { message: 'The name is not allowed.' }, times: 2 }, /^The name is not allowed\.$/],
    ['the connection cut mid-upload', 'cut.bin', { method: 'PUT', path: '/storage/*', drop_request_after_bytes: 1000 }, /^The connection was lost during the transfer\. /],
  ])('%s fails that transfer alone', async (_, badName, fault, message) => {
    if (fault) await service.harness.addFault(fault)
    // One at a time, the bad file first (the oldest item starts first).
    useSettingsStore().maxConcurrentTransfers = 1
    const store = useUploaderStore()
    await store.addFiles([new File(['fine'], 'good.txt'), new File([new Uint8Array(64 * 1024)], badName)], null)
    await vi.waitFor(() => expect(store.queue.every((i) => i.status === 'completed' || i.status === 'failed')).toBe(true), { timeout: 15_000 })
    const bad = store.queue.find((i) => i.name === badName)!
    expect(bad.status).toBe('failed')
    expect(bad.error).toMatch(message)
    expect(store.queue.find((i) => i.name === 'good.txt')!.status).toBe('completed')
    const names = await remoteTree(null)
    expect(names).toContain('good.txt')
    expect(names).not.toContain(badName)
  })

  it('several entries and a ZIP land in the chosen folder', async () => {
    const store = useUploaderStore()
    await store.downloadEntries([{ id: ids.Album!, name: 'Album', type: 'folder' }, { id: ids['note.txt']!, name: 'note.txt' }])
    await store.downloadAsZip([{ id: ids.Album!, name: 'Album', type: 'folder' }])
    await vi.waitFor(() => expect(store.queue.map((i) => i.status)).toEqual(['completed', 'completed']), { timeout: 15_000 })
    expect(readFileSync(join(dir, 'Album', 'Deep', 'two.txt'), 'utf8')).toBe('second')
    expect(readFileSync(join(dir, 'note.txt'), 'utf8')).toBe('a note')
    const zip = readFileSync(join(dir, 'Album.zip'))
    expect(zip.subarray(0, 2).toString()).toBe('PK')
    // Done, the row counts the archive it wrote, not the files it was made of.
    expect(store.queue.find((i) => i.downloadType === 'zip')).toMatchObject({ size: zip.length, transferredBytes: zip.length })
    expect(readdirSync(dir).sort()).toEqual(['Album', 'Album.zip', 'note.txt'])
  })

  it('a folder download that fails names the file that failed and why', async () => {
    await service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries/*', drop_after_bytes: 2 })
    await service.harness.addFault({ method: 'GET', path: '/storage/*', drop_after_bytes: 2 })
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/download', drop_after_bytes: 2 })
    const store = useUploaderStore()
    await store.downloadFolder({ id: ids.Album!, name: 'Album', type: 'folder' })
    await vi.waitFor(() => expect(store.queue[0]!.status).toBe('failed'), { timeout: 15_000 })
    expect(store.queue[0]!.error).toMatch(/^"Album\/(one|Deep\/two)\.txt" could not be downloaded: The connection was lost during the transfer\./)
    expect(store.queue[0]!.error).not.toContain('korvantis-download')
  })

  it('record names that would leave the chosen folder write nothing outside it', async () => {
    const inner = join(dir, 'inner')
    mkdirSync(inner)
    useSettingsStore().defaultDownloadPath = inner
    const url = (id: number) => `${service.url}/api/client/v1/drive/entries/${id}/download`
    const note = ids['note.txt']!
    await service.harness.addFault({
      method: 'POST',
      path: '/api/client/v1/drive/download-urls',
      status: 200,
      body: {
        files: [
          { id: note, name: '../escaped.txt', size: 6, url: url(note) },
          { id: note, name: 'ok/../../escaped2.txt', size: 6, url: url(note) },
          { id: note, name: '/ok/fine.txt', size: 6, url: url(note) },
        ],
      },
    })
    const store = useUploaderStore()
    await store.downloadEntries([{ id: note, name: 'note.txt' }, { id: ids.Album!, name: 'Album' }])
    await vi.waitFor(() => expect(store.queue[0]!.status).toBe('partial'), { timeout: 15_000 })
    expect(readdirSync(dir)).toEqual(['inner'])
    expect(readFileSync(join(inner, 'ok', 'fine.txt'), 'utf8')).toBe('a note')
  })
})
