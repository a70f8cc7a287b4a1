// Downloads of drive files to local paths. Bytes are streamed to a hidden
// temporary file beside the target and renamed into place when complete, so
// the page never holds a whole file and nothing partial ever carries the
// file's real name. From object storage the core writes them into that file
// itself; the page only opens, closes and renames it.

import { HttpError, HttpNetworkError, isCancellation, RequestCancelledError, serverMessage } from '@korvantis/upload-core'
import { clientBaseUrl, ENDPOINTS, isForeignUrl, signRequestHeaders } from '../../api/client'
import { withParams } from '../../api/endpoints'
import { isDesktopShell } from '../../core/bridge'
import { fs, type FileHandle } from '../../native/facilities'
import { safeStorage, STORAGE_KEYS } from '../storage'
import { coreDownload, coreDownloads } from './coreTransfer'
import { isObjectStorageUrl, serviceRequest } from './requests'
import { temporaryName } from './temporaryName'

export interface DownloadRecord {
  id?: number | string
  name?: string
  size?: number
  url?: string
  mime?: string
  hash?: string
}

export interface DownloadUrls {
  files: DownloadRecord[]
  fallback?: boolean
}

export interface DownloadResult {
  success: true
  targetPath: string
  bytesWritten: number
}

export type DownloadProgress = (bytes: number, total: number | undefined, speed: number) => void

/** Bytes gathered before each write through the shell's file access, and how many writes are sent ahead. */
const WRITE_PIECE = 4 * 1024 * 1024
const WRITES_IN_FLIGHT = 2

/** A file larger than this is read in byte ranges of this size, a few at once. */
export const RANGE_PIECE = 8 * 1024 * 1024
const RANGES_IN_FLIGHT = 3

export async function fetchDownloadUrls(ids: Array<number | string>, signal?: AbortSignal): Promise<DownloadUrls> {
  const answer = await serviceRequest<DownloadUrls | '' | null>(ENDPOINTS.DRIVE.DOWNLOAD_URLS, { method: 'POST', body: { ids }, signal })
  const body = answer.data
  if (!body || typeof body !== 'object') return { files: [], fallback: true }
  return { ...body, files: Array.isArray(body.files) ? body.files : [] }
}

function absolute(url: string): string {
  if (/^https?:\/\//i.test(url)) return url
  return clientBaseUrl().replace(/\/+$/, '') + (url.startsWith('/') ? '' : '/') + url
}

function parentOf(path: string): string {
  const at = path.lastIndexOf('/')
  return at > 0 ? path.slice(0, at) : ''
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

export function temporaryPathFor(target: string): string {
  const dir = parentOf(target)
  const tag = Math.random().toString(36).slice(2, 10).padEnd(8, '0')
  return `${dir ? dir + '/' : ''}${temporaryName('.', baseName(target), `.${tag}.korvantis-download`)}`
}

async function serviceHeaders(method: string, url: string, body: string | undefined): Promise<Record<string, string>> {
  const headers: Record<string, string> = { Accept: '*/*', ...(await signRequestHeaders(method, url, body ?? '')) }
  const token = safeStorage.getItem(STORAGE_KEYS.token)
  if (token) headers.Authorization = `Bearer ${token}`
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  return headers
}

async function failedAnswer(response: Response): Promise<HttpError> {
  let text = ''
  try {
    text = await response.text()
  } catch {
    // no body to read
  }
  let data: unknown = text
  try {
    data = text ? JSON.parse(text) : text
  } catch {
    // a text body
  }
  return new HttpError(response.status, data, serverMessage(data) || `Request failed with status ${response.status}`)
}

async function open(url: string, method: 'GET' | 'POST', body: string | undefined, signal?: AbortSignal, extra: Record<string, string> = {}): Promise<Response> {
  const full = absolute(url)
  const foreign = isForeignUrl(full)
  const headers = { ...(foreign ? {} : await serviceHeaders(method, full, body)), ...extra }
  let response: Response
  try {
    response = await fetch(full, { method, headers, body, signal, credentials: 'omit', cache: 'no-store' })
  } catch (error) {
    if (isCancellation(error) || signal?.aborted) throw new RequestCancelledError()
    throw new HttpNetworkError(error instanceof Error ? error.message : undefined)
  }
  if (!response.ok) throw await failedAnswer(response)
  return response
}

type Sink = (bytes: Uint8Array) => Promise<void>
type Report = (bytes: number, total: number | undefined) => void

/**
 * Creates `path` (never an existing file), hands `produce` a writer for it (and
 * the open file, for the core to write into; `produce` then gives the bytes the
 * core wrote) and returns the bytes written. On any failure the file is removed.
 */
async function writeNewFile(path: string, label: string, produce: (write: Sink, file: FileHandle) => Promise<number | void>): Promise<number> {
  const handle = await fs.open(path, { write: true, createNew: true, mode: 0o644 })
  let written = 0
  let closed = false
  // The shell writes each piece whole, in the order the pieces were sent, so
  // the next piece can be on its way while one is written.
  const inFlight: Promise<void>[] = []
  const writePiece = async (piece: Uint8Array) => {
    const n = await handle.write(piece)
    if (n !== piece.length) throw new Error(`Could not write to ${label}`)
    written += n
  }
  try {
    const byCore = await produce(async (piece) => {
      const pending = writePiece(piece)
      pending.catch(() => undefined)
      inFlight.push(pending)
      while (inFlight.length >= WRITES_IN_FLIGHT) await inFlight.shift()
    }, handle)
    if (typeof byCore === 'number') written += byCore
    while (inFlight.length) await inFlight.shift()
    await handle.close()
    closed = true
    return written
  } catch (error) {
    await Promise.allSettled(inFlight)
    if (!closed) await handle.close().catch(() => null)
    await fs.remove(path).catch(() => null)
    throw error
  }
}

/** Reads one answer's body to its end, in pieces of about WRITE_PIECE bytes. */
async function streamBody(response: Response, write: Sink, signal: AbortSignal | undefined, progress: (pending: number) => void): Promise<void> {
  const pending: Uint8Array[] = []
  let pendingBytes = 0
  const flush = async () => {
    if (pendingBytes === 0) return
    const piece = pending.length === 1 ? pending[0] : new Uint8Array(pendingBytes)
    if (pending.length > 1) {
      let at = 0
      for (const part of pending) {
        piece.set(part, at)
        at += part.length
      }
    }
    pending.length = 0
    pendingBytes = 0
    await write(piece)
  }
  const reader = response.body?.getReader()
  if (!reader) {
    // No stream from this platform's fetch: the answer arrives whole.
    const bytes = new Uint8Array(await response.arrayBuffer())
    for (let at = 0; at < bytes.length; at += WRITE_PIECE) await write(bytes.subarray(at, at + WRITE_PIECE))
    return
  }
  for (;;) {
    if (signal?.aborted) throw new RequestCancelledError()
    let chunk: ReadableStreamReadResult<Uint8Array>
    try {
      chunk = await reader.read()
    } catch (error) {
      if (isCancellation(error) || signal?.aborted) throw new RequestCancelledError()
      throw new HttpNetworkError(error instanceof Error ? error.message : undefined)
    }
    if (chunk.done) break
    pending.push(chunk.value)
    pendingBytes += chunk.value.length
    progress(pendingBytes)
    if (pendingBytes >= WRITE_PIECE) await flush()
  }
  await flush()
}

/** "start-end/total" of a partial answer, as its Content-Range says it. */
function rangeOf(response: Response): string | null {
  const m = /^bytes (\d+-\d+\/\d+)$/.exec(response.headers.get('content-range') ?? '')
  return response.status === 206 && m ? m[1] : null
}

/**
 * A large file by byte ranges: a few pieces are asked at once and written in
 * order, so the page holds only those pieces, whatever the file's size. The
 * first answer decides: a server that ignores the range sends the whole file,
 * which is then streamed as it is.
 */
async function fetchByRanges(url: string, size: number, write: Sink, signal: AbortSignal | undefined, report: Report): Promise<void> {
  const stop = new AbortController()
  const cancel = () => stop.abort()
  signal?.addEventListener('abort', cancel)
  const rangeHeader = (index: number) => {
    const start = index * RANGE_PIECE
    return { start, end: Math.min(size, start + RANGE_PIECE) - 1 }
  }
  try {
    const { end: firstEnd } = rangeHeader(0)
    const first = await open(url, 'GET', undefined, stop.signal, { Range: `bytes=0-${firstEnd}` })
    if (rangeOf(first) === null) {
      let done = 0
      await streamBody(first, async (piece) => {
        await write(piece)
        done += piece.length
      }, stop.signal, (pending) => report(done + pending, size))
      if (done !== size) throw new HttpNetworkError(`The download ended after ${done} of ${size} bytes`)
      return
    }
    const tag = first.headers.get('etag')
    const pieces = Math.ceil(size / RANGE_PIECE)
    const fetchPiece = async (index: number): Promise<Uint8Array> => {
      const { start, end } = rangeHeader(index)
      const answer = index === 0 ? first : await open(url, 'GET', undefined, stop.signal, { Range: `bytes=${start}-${end}` })
      // Every piece must come from the same version of the file.
      const etag = answer.headers.get('etag')
      if (rangeOf(answer) !== `${start}-${end}/${size}` || (tag && etag && etag !== tag)) {
        throw new Error('The file changed on the drive while it was downloaded')
      }
      let bytes: Uint8Array
      try {
        bytes = new Uint8Array(await answer.arrayBuffer())
      } catch (error) {
        if (isCancellation(error) || stop.signal.aborted) throw new RequestCancelledError()
        throw new HttpNetworkError(error instanceof Error ? error.message : undefined)
      }
      if (bytes.length !== end - start + 1) throw new HttpNetworkError(`The download ended after ${start + bytes.length} of ${size} bytes`)
      return bytes
    }
    const inFlight: Promise<Uint8Array>[] = []
    let next = 0
    const ask = () => {
      const piece = fetchPiece(next++)
      // A failure is seen when its turn to be written comes; until then it is held here.
      piece.catch(() => undefined)
      inFlight.push(piece)
    }
    while (next < pieces && inFlight.length < RANGES_IN_FLIGHT) ask()
    let done = 0
    while (inFlight.length) {
      const bytes = await inFlight.shift()!
      if (next < pieces) ask()
      await write(bytes)
      done += bytes.length
      report(done, size)
    }
  } catch (error) {
    if (signal?.aborted) throw new RequestCancelledError()
    throw error
  } finally {
    stop.abort()
    signal?.removeEventListener('abort', cancel)
  }
}

/**
 * Writes one answer's bytes into a new file at `path`: by ranges when it is a
 * large file behind a plain address, else streamed as one answer.
 */
async function fetchInto(
  path: string,
  label: string,
  request: { url: string; method: 'GET' | 'POST'; body?: string; size?: number },
  signal: AbortSignal | undefined,
  report: Report,
): Promise<number> {
  return writeNewFile(path, label, async (write, file) => {
    const { size } = request
    if (request.method === 'GET' && coreDownloads(request.url, isObjectStorageUrl)) {
      // Object storage's bytes go from the core straight into the file, in order.
      const got = await coreDownload(request.url, file.rid, label, signal, (bytes) => report(bytes, size))
      const total = got.length ?? size
      if (total !== undefined && total > 0 && got.bytes !== total) throw new HttpNetworkError(`The download ended after ${got.bytes} of ${total} bytes`)
      return got.bytes
    }
    if (request.method === 'GET' && size !== undefined && size > RANGE_PIECE) {
      await fetchByRanges(request.url, size, write, signal, report)
      return
    }
    const response = await open(request.url, request.method, request.body, signal)
    const total = lengthOf(response) ?? size
    let done = 0
    await streamBody(response, async (piece) => {
      await write(piece)
      done += piece.length
    }, signal, (pending) => report(done + pending, total))
    if (total !== undefined && total > 0 && done !== total) throw new HttpNetworkError(`The download ended after ${done} of ${total} bytes`)
  })
}

/**
 * Downloads one answer to the target through a temporary file beside it,
 * renamed into place when complete. On any failure the temporary file is
 * removed and the target left as it was.
 */
async function downloadInto(
  target: string,
  request: { url: string; method: 'GET' | 'POST'; body?: string; size?: number },
  signal: AbortSignal | undefined,
  report: Report,
): Promise<number> {
  const temporary = temporaryPathFor(target)
  // The temporary name is ours, not the user's: a failure names the target.
  const named = (error: unknown) => {
    if (isCancellation(error)) return error
    if (typeof error === 'string') return error.split(temporary).join(target)
    if (error instanceof Error) error.message = error.message.split(temporary).join(target)
    return error
  }
  let written: number
  try {
    written = await fetchInto(temporary, target, request, signal, report)
  } catch (error) {
    throw named(error)
  }
  try {
    await fs.rename(temporary, target)
  } catch (error) {
    await fs.remove(temporary).catch(() => null)
    throw named(error)
  }
  return written
}

/**
 * A drive file's bytes into a new file at `path` (one the caller names and
 * cleans up, such as the sync engine's own temporary name).
 */
export async function downloadEntryTo(path: string, entryId: number | string, size: number | undefined, signal: AbortSignal | undefined, onProgress?: (bytes: number, total: number | undefined) => void): Promise<number> {
  const report = onProgress ?? (() => undefined)
  // A large file comes from object storage, which the core writes straight to
  // disk; a small one costs one request to the service, as it always did.
  if (size !== undefined && size > RANGE_PIECE && isDesktopShell()) {
    const direct = await fetchDownloadUrls([entryId], signal).then(
      (urls) => urls.files.find((f) => String(f.id) === String(entryId))?.url,
      (error: unknown) => {
        if (isCancellation(error)) throw error
        console.warn('Could not resolve download URL, will attempt fallback:', error)
        return undefined
      },
    )
    if (direct && isObjectStorageUrl(direct)) return fetchInto(path, path, { url: direct, method: 'GET', size }, signal, report)
  }
  const url = withParams(ENDPOINTS.DRIVE.ENTRY, { id: entryId }) + '/download'
  return fetchInto(path, path, { url, method: 'GET', size }, signal, report)
}

function lengthOf(response: Response): number | undefined {
  const n = Number(response.headers.get('content-length'))
  return Number.isFinite(n) && n > 0 ? n : undefined
}

export async function downloadToPath(
  targetPath: string,
  entryId?: number | string | null,
  file?: DownloadRecord | null,
  signal?: AbortSignal,
  onProgress?: DownloadProgress,
): Promise<DownloadResult> {
  const started = Date.now()
  const report = (bytes: number, total: number | undefined) => {
    onProgress?.(bytes, total, bytes / Math.max(0.001, (Date.now() - started) / 1000))
  }
  let record = file ?? null
  if (!record?.url && entryId !== undefined && entryId !== null && entryId !== '') {
    try {
      const urls = await fetchDownloadUrls([entryId], signal)
      record = urls.files[0] ? { ...urls.files[0], ...(record ?? {}), url: urls.files[0].url } : record
    } catch (error) {
      if (isCancellation(error)) throw error
      console.warn('Could not resolve download URL, will attempt fallback:', error)
    }
  }
  const parent = parentOf(targetPath)
  if (parent) await fs.mkdir(parent, { recursive: true }).catch(() => null)

  if (record?.url) {
    try {
      const bytesWritten = await downloadInto(targetPath, { url: record.url, method: 'GET', size: record.size }, signal, report)
      report(bytesWritten, bytesWritten)
      return { success: true, targetPath, bytesWritten }
    } catch (error) {
      if (isCancellation(error) || signal?.aborted) throw new RequestCancelledError()
      console.warn('Direct URL fetch failed, falling back to server stream:', error)
    }
  }

  const id = entryId ?? record?.id
  if (id === undefined || id === null || id === '') throw new Error(`Cannot download file: no entryId or URL available for ${targetPath}`)
  const body = JSON.stringify({ ids: [id] })
  const bytesWritten = await downloadInto(targetPath, { url: ENDPOINTS.DRIVE.DOWNLOAD, method: 'POST', body, size: record?.size }, signal, report)
  report(bytesWritten, bytesWritten)
  return { success: true, targetPath, bytesWritten }
}

/** Streams a ZIP of the entries to the target, as downloadToPath does for one file. */
export async function downloadArchiveToPath(targetPath: string, ids: Array<number | string>, size: number | undefined, signal?: AbortSignal, onProgress?: DownloadProgress): Promise<DownloadResult> {
  const started = Date.now()
  const parent = parentOf(targetPath)
  if (parent) await fs.mkdir(parent, { recursive: true }).catch(() => null)
  const bytesWritten = await downloadInto(targetPath, { url: ENDPOINTS.DRIVE.DOWNLOAD, method: 'POST', body: JSON.stringify({ ids }) }, signal, (bytes, t) =>
    onProgress?.(bytes, t ?? size, bytes / Math.max(0.001, (Date.now() - started) / 1000)),
  )
  return { success: true, targetPath, bytesWritten }
}
