// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import type { AxiosInstance } from 'axios'
import type { UploadRequest as EngineRequest } from '@korvantis/upload-core'
import type { SyncFs, UploadRequest } from './ports'
import { serviceTransfers, SINGLE_REQUEST_MAX } from './servicePorts'

const BIG = SINGLE_REQUEST_MAX + 1

function request(size: number, progress: Array<[number, number]> = []): UploadRequest {
  return {
    localPath: '/sync/video.mp4',
    size,
    name: 'video.mp4',
    parentId: 7,
    relativePath: 'video.mp4',
    signal: new AbortController().signal,
    onProgress: (p) => progress.push([p.transferred, p.total]),
  }
}

function fsWithSize(size: number): SyncFs {
  return { stat: async () => ({ isFile: true, isDirectory: false, isSymlink: false, size, mtime: 1 }) } as unknown as SyncFs
}

describe('sync uploads of files too large for one request', () => {
  it('go through the upload engine into the same folder, keeping both names, with progress', async () => {
    const post = vi.fn()
    const engine = vi.fn(async (r: EngineRequest) => {
      r.onProgress?.(10, BIG, 0)
      return { entry: { id: 99, name: 'video.mp4' } }
    })
    const progress: Array<[number, number]> = []
    const port = serviceTransfers(() => ({ post }) as unknown as AxiosInstance, fsWithSize(BIG), engine)
    const entry = await port.upload(request(BIG, progress))
    expect(entry).toMatchObject({ id: 99 })
    expect(post).not.toHaveBeenCalled()
    expect(engine.mock.calls[0][0]).toMatchObject({
      source: { localPath: '/sync/video.mp4', size: BIG, name: 'video.mp4' },
      targetFolderId: 7,
      collisionBehavior: 'keep_both',
    })
    expect(progress).toEqual([[10, BIG]])
  })

  it('are not sent when the file changed since the scan, and a skipped upload gives no entry', async () => {
    const engine = vi.fn(async (_r: EngineRequest) => ({ skipped: true }))
    await expect(serviceTransfers(() => ({}) as AxiosInstance, fsWithSize(BIG + 5), engine).upload(request(BIG))).rejects.toThrow(
      'The file changed while it was read',
    )
    expect(engine).not.toHaveBeenCalled()
    expect(await serviceTransfers(() => ({}) as AxiosInstance, fsWithSize(BIG), engine).upload(request(BIG))).toBeNull()
  })
})
