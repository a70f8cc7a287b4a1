// Decodes HEIC pictures off the page's thread with libheif's pure-JavaScript
// build (the WebAssembly builds need a script policy the program does not
// grant). Answers a JPEG when the worker can encode one, else the pixels.
import libheif from 'libheif-js'

interface Request {
  id: number
  bytes: ArrayBuffer
  quality: number
}

type HeifImage = {
  get_width(): number
  get_height(): number
  display(target: { data: Uint8ClampedArray; width: number; height: number }, done: (out: { data: Uint8ClampedArray } | null) => void): void
  free?: () => void
}

const scope = self as unknown as {
  postMessage(message: unknown, transfer?: Transferable[]): void
  onmessage: ((e: MessageEvent<Request>) => void) | null
}

function pixels(image: HeifImage): Promise<{ data: Uint8ClampedArray; width: number; height: number }> {
  const width = image.get_width()
  const height = image.get_height()
  return new Promise((resolve, reject) => {
    image.display({ data: new Uint8ClampedArray(width * height * 4), width, height }, (out) => {
      if (!out) reject(new Error('HEIC decode failed'))
      else resolve({ data: out.data, width, height })
    })
  })
}

async function jpeg(data: Uint8ClampedArray, width: number, height: number, quality: number): Promise<Blob | null> {
  if (typeof OffscreenCanvas === 'undefined') return null
  try {
    const canvas = new OffscreenCanvas(width, height)
    const context = canvas.getContext('2d')
    if (!context) return null
    context.putImageData(new ImageData(data as Uint8ClampedArray<ArrayBuffer>, width, height), 0, 0)
    return await canvas.convertToBlob({ type: 'image/jpeg', quality })
  } catch {
    return null
  }
}

scope.onmessage = async (e) => {
  const { id, bytes, quality } = e.data
  let image: HeifImage | null = null
  try {
    const decoder = new (libheif as unknown as { HeifDecoder: new () => { decode(b: Uint8Array): HeifImage[] } }).HeifDecoder()
    const images = decoder.decode(new Uint8Array(bytes))
    image = images?.[0] ?? null
    if (!image) throw new Error('HEIC decode produced empty result')
    const { data, width, height } = await pixels(image)
    const blob = await jpeg(data, width, height, quality)
    if (blob) scope.postMessage({ id, blob, width, height })
    else scope.postMessage({ id, pixels: data.buffer, width, height }, [data.buffer as ArrayBuffer])
  } catch (error) {
    scope.postMessage({ id, error: (error instanceof Error && error.message) || 'HEIC decode failed' })
  } finally {
    image?.free?.()
  }
}
