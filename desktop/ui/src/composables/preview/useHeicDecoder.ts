// Turns a HEIC picture into a JPEG object URL for quick look. The decoder
// (libheif, several megabytes of script) runs in a worker that is created at
// the first decode; the same worker serves every later one.
import { ref } from 'vue'

export const JPEG_QUALITY = 0.92

export interface FetchedBytes {
  status: number
  type: string
  blob: Blob
  /** the Content-Range of a partial answer */
  range?: string
}

export interface DecoderDeps {
  /** GET of a picture's address, abortable; the status is answered, not thrown */
  fetchBytes(url: string, signal: AbortSignal): Promise<FetchedBytes>
  /** JPEG bytes from HEIC bytes */
  decodeToJpeg(bytes: ArrayBuffer, quality: number): Promise<Blob>
  createObjectURL?: (blob: Blob) => string
  revokeObjectURL?: (url: string) => void
}

class Aborted extends Error {}

function fetchFailure(error: unknown): string {
  const message = error instanceof Error ? error.message : ''
  return `Failed to fetch file: ${message || 'Network error'}`
}

const isAbort = (error: unknown) => error instanceof Aborted || (error instanceof Error && (error.name === 'AbortError' || error.name === 'CanceledError'))

export function useHeicDecoder(deps: DecoderDeps) {
  const decoding = ref(false)
  const error = ref<string | null>(null)
  const createUrl = deps.createObjectURL ?? ((b: Blob) => URL.createObjectURL(b))
  const revokeUrl = deps.revokeObjectURL ?? ((u: string) => URL.revokeObjectURL(u))
  let controller: AbortController | null = null
  let objectUrl: string | null = null

  function cleanup() {
    controller?.abort()
    controller = null
    if (objectUrl) revokeUrl(objectUrl)
    objectUrl = null
    decoding.value = false
  }

  async function bytesOf(source: string | Blob, signal: AbortSignal): Promise<ArrayBuffer> {
    if (typeof source !== 'string') {
      if (!source.size) throw new Error('Received empty file')
      return source.arrayBuffer()
    }
    let answer: FetchedBytes
    try {
      answer = await deps.fetchBytes(source, signal)
    } catch (e) {
      if (signal.aborted || isAbort(e)) throw new Aborted()
      throw new Error(fetchFailure(e))
    }
    if (answer.status < 200 || answer.status >= 300) throw new Error(`Failed to fetch file: HTTP ${answer.status}`)
    const type = (answer.type || '').toLowerCase()
    if (type.includes('application/json') || type.includes('text/html')) throw new Error(`Invalid response format (${answer.type})`)
    if (!answer.blob.size) throw new Error('Received empty file')
    return answer.blob.arrayBuffer()
  }

  async function decode(source: string | Blob): Promise<string | null> {
    cleanup()
    const mine = new AbortController()
    controller = mine
    decoding.value = true
    error.value = null
    try {
      let bytes: ArrayBuffer
      try {
        bytes = await bytesOf(source, mine.signal)
      } catch (e) {
        if (e instanceof Aborted) return null
        throw new Error((e instanceof Error && e.message) || 'Failed to fetch image data')
      }
      if (mine.signal.aborted) return null
      let jpeg: Blob
      try {
        jpeg = await deps.decodeToJpeg(bytes, JPEG_QUALITY)
      } catch (e) {
        if (mine.signal.aborted) return null
        const message = e instanceof Error ? e.message : ''
        console.error('[useHeicDecoder] Failed to decode HEIC image:', message)
        throw new Error(message || 'HEIC decode failed')
      }
      if (mine.signal.aborted) return null
      if (!jpeg || !jpeg.size) throw new Error('HEIC decode produced empty result')
      objectUrl = createUrl(jpeg)
      return objectUrl
    } catch (e) {
      if (!mine.signal.aborted) error.value = (e instanceof Error && e.message) || 'HEIC decode failed'
      return null
    } finally {
      if (controller === mine) {
        controller = null
        decoding.value = false
      }
    }
  }

  return { decode, decoding, error, cleanup }
}

// ---- the worker ---------------------------------------------------------------

interface WorkerAnswer {
  id: number
  blob?: Blob
  pixels?: ArrayBuffer
  width?: number
  height?: number
  error?: string
}

let worker: Worker | null = null
let broken = false
let nextId = 1
const waiting = new Map<number, { resolve: (a: WorkerAnswer) => void; reject: (e: Error) => void }>()

function startWorker(): Worker {
  if (worker) return worker
  if (broken) throw new Error('Failed to load HEIC decoder')
  try {
    worker = new Worker(new URL('../../lib/preview/heic.worker.ts', import.meta.url))
  } catch {
    broken = true
    throw new Error('Failed to load HEIC decoder')
  }
  worker.onmessage = (e: MessageEvent<WorkerAnswer>) => {
    const job = waiting.get(e.data.id)
    waiting.delete(e.data.id)
    job?.resolve(e.data)
  }
  worker.onerror = (e) => {
    e.preventDefault?.()
    // A worker that cannot load its script fails every job, now and later.
    broken = true
    worker?.terminate()
    worker = null
    for (const job of waiting.values()) job.reject(new Error('Failed to load HEIC decoder'))
    waiting.clear()
  }
  return worker
}

async function encodeJpeg(pixels: ArrayBuffer, width: number, height: number, quality: number): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')
  if (!context) throw new Error('HEIC decode failed')
  context.putImageData(new ImageData(new Uint8ClampedArray(pixels), width, height), 0, 0)
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality))
  canvas.width = canvas.height = 0
  if (!blob) throw new Error('HEIC decode produced empty result')
  return blob
}

/** Decodes in the shared worker; the JPEG is encoded here when the worker could not. */
export async function decodeInWorker(bytes: ArrayBuffer, quality: number): Promise<Blob> {
  const w = startWorker()
  const id = nextId++
  const answer = await new Promise<WorkerAnswer>((resolve, reject) => {
    waiting.set(id, { resolve, reject })
    w.postMessage({ id, bytes, quality }, [bytes])
  })
  if (answer.error) throw new Error(answer.error)
  if (answer.blob) return answer.blob
  if (answer.pixels && answer.width && answer.height) return encodeJpeg(answer.pixels, answer.width, answer.height, quality)
  throw new Error('HEIC decode produced empty result')
}
