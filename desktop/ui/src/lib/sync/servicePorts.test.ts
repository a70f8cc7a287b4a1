// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import { HttpNetworkError, type UploadRequest as EngineRequest } from '@korvantis/upload-core'
import type { UploadRequest } from './ports'
import { serviceTransfers } from './servicePorts'

function request(size: number, progress: Array<[number, number]> = []): UploadRequest {
  return {
    localPath: '/sync/video.mp4',
    size,
    mtime: 1_700_000_000_123,
    name: 'video.mp4',
    parentId: 7,
    relativePath: 'video.mp4',
    signal: new AbortController().signal,
    onProgress: (p) => progress.push([p.transferred, p.total]),
  }
}

describe('sync uploads', () => {
  it.each([
    ['an empty file', 0],
    ['a small file', 10],
    ['a file too large for one request', 52_428_801],
  ])('%s goes through the upload engine into the same folder, keeping both names, with progress', async (_, size) => {
    const engine = vi.fn(async (r: EngineRequest) => {
      r.onProgress?.(size, size, 0)
      return { entry: { id: 99, name: 'video.mp4' } }
    })
    const progress: Array<[number, number]> = []
    const port = serviceTransfers(engine)
    const entry = await port.upload(request(size, progress))
    expect(entry).toMatchObject({ id: 99 })
    expect(engine.mock.calls[0][0]).toMatchObject({
      source: { localPath: '/sync/video.mp4', size, name: 'video.mp4' },
      // The engine refuses the file unless it is still as the scan saw it.
      expected: { size, mtime: 1_700_000_000_123 },
      targetFolderId: 7,
      collisionBehavior: 'keep_both',
    })
    expect(progress).toEqual([[size, size]])
  })

  it('a skipped upload gives no entry', async () => {
    const engine = vi.fn(async (_r: EngineRequest) => ({ skipped: true }))
    expect(await serviceTransfers(engine).upload(request(10))).toBeNull()
  })

  it('a lost connection reads in the user\'s words, both ways', async () => {
    const lost = async () => {
      throw new HttpNetworkError('Load failed')
    }
    const port = serviceTransfers(lost, lost)
    const words = /^The connection was lost during the transfer\./
    await expect(port.upload(request(10))).rejects.toThrow(words)
    await expect(port.download({ id: 1, name: 'a', size: 3 } as never, '/sync/.tmp', new AbortController().signal, () => {})).rejects.toThrow(words)
  })
})
