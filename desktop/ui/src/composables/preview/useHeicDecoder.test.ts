import { describe, expect, it, vi } from 'vitest'
import { useHeicDecoder, type FetchedBytes } from './useHeicDecoder'

const jpeg = new Blob([new Uint8Array([0xff, 0xd8, 0xff])], { type: 'image/jpeg' })

function setup(fetchBytes: (url: string, signal: AbortSignal) => Promise<FetchedBytes>, decodeToJpeg = vi.fn(async () => jpeg)) {
  const revoked: string[] = []
  let n = 0
  const d = useHeicDecoder({ fetchBytes, decodeToJpeg, createObjectURL: () => `blob:jpeg-${++n}`, revokeObjectURL: (u) => revoked.push(u) })
  return { d, decodeToJpeg, revoked }
}
const answer = (over: Partial<FetchedBytes> = {}): FetchedBytes => ({ status: 200, type: 'image/heic', blob: new Blob([new Uint8Array([1, 2, 3])]), ...over })

describe('HEIC decoding', () => {
  it.each([
    ['an error status', async () => answer({ status: 404 }), 'Failed to fetch file: HTTP 404'],
    ['a JSON answer', async () => answer({ type: 'application/json' }), 'Invalid response format (application/json)'],
    ['an HTML page', async () => answer({ type: 'text/html; charset=utf-8' }), 'Invalid response format (text/html; charset=utf-8)'],
    ['an empty body', async () => answer({ blob: new Blob([]) }), 'Received empty file'],
    ['a network error', async () => Promise.reject(new Error('socket hang up')), 'Failed to fetch file: socket hang up'],
    ['a network error without text', async () => Promise.reject(new Error('')), 'Failed to fetch file: Network error'],
  ])('%s ends with null and the error text, decoding nothing', async (_n, fetchBytes, text) => {
    const { d, decodeToJpeg } = setup(fetchBytes)
    expect(await d.decode('/preview')).toBeNull()
    expect([d.error.value, d.decoding.value]).toEqual([text, false])
    expect(decodeToJpeg).not.toHaveBeenCalled()
  })

  it('decoder failures give their text, an empty result its own', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const failing = setup(async () => answer(), vi.fn(async () => Promise.reject(new Error('Failed to load HEIC decoder'))))
    expect(await failing.d.decode('/p')).toBeNull()
    expect(failing.d.error.value).toBe('Failed to load HEIC decoder')
    const empty = setup(async () => answer(), vi.fn(async () => new Blob([])))
    expect(await empty.d.decode('/p')).toBeNull()
    expect(empty.d.error.value).toBe('HEIC decode produced empty result')
  })

  it('a new decode aborts the running fetch silently and releases the previous picture', async () => {
    let firstSignal: AbortSignal | null = null
    const fetchBytes = vi.fn(async (url: string, signal: AbortSignal) => {
      if (url === '/slow') {
        firstSignal = signal
        await new Promise((_, reject) => signal.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' }))))
      }
      return answer()
    })
    const { d, revoked } = setup(fetchBytes)
    const slow = d.decode('/slow')
    const fast = d.decode('/fast')
    expect(await slow).toBeNull()
    expect(firstSignal!.aborted).toBe(true)
    expect(await fast).toBe('blob:jpeg-1')
    expect(d.error.value).toBeNull()
    expect(await d.decode('/again')).toBe('blob:jpeg-2')
    expect(revoked).toEqual(['blob:jpeg-1'])
    d.cleanup()
    expect(revoked).toEqual(['blob:jpeg-1', 'blob:jpeg-2'])
  })
})
