import { afterEach, describe, expect, it } from 'vitest'
import { readSlice } from './engine'
import { setUploadHost, type UploadHost } from './host'

function host(over: Partial<UploadHost>): UploadHost {
  const refuse = () => Promise.reject(new Error('not in this test'))
  return { paths: { init: '', finalize: '', single: '' }, serviceRequest: refuse, transferRequest: refuse, readFileChunk: refuse, computeFileChecksum: refuse, readWholeFile: refuse, statFile: refuse, ...over }
}
const bytesOf = async (b: Blob | Uint8Array) => new Uint8Array(b instanceof Blob ? await b.arrayBuffer() : b)

afterEach(() => setUploadHost(null))

describe('slices of local files', () => {
  it('a failing chunk read falls back to the whole file only for a small file', async () => {
    setUploadHost(host({ readFileChunk: () => Promise.reject(new Error('chunk read failed')), readWholeFile: async () => new Uint8Array([1, 2, 3, 4, 5]) }))
    expect([...(await bytesOf(await readSlice({ localPath: '/f', name: 'f', size: 5 }, 1, 4)))]).toEqual([2, 3, 4])
    await expect(readSlice({ localPath: '/f', name: 'f', size: 2 ** 31 }, 0, 4)).rejects.toThrow('chunk read failed')
  })

  it('a short read is a changed file, and long ranges are read in pieces', async () => {
    const asked: number[] = []
    setUploadHost(host({ readFileChunk: async (_p, _o, size) => (asked.push(size), new Uint8Array(size)) }))
    const body = await readSlice({ localPath: '/f', name: 'f', size: 40 * 1024 * 1024 }, 0, 40 * 1024 * 1024)
    expect(asked).toEqual([16, 16, 8].map((m) => m * 1024 * 1024))
    expect((body as Blob).size).toBe(40 * 1024 * 1024)
    setUploadHost(host({ readFileChunk: async () => new Uint8Array(3) }))
    await expect(readSlice({ localPath: '/f', name: 'f.bin', size: 10 }, 0, 10)).rejects.toThrow('"f.bin" changed while it was being uploaded')
  })
})
