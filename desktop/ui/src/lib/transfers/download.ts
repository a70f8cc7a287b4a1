// Downloads of drive files to local paths. Bytes are streamed to a hidden
// temporary file beside the target and renamed into place when complete, so
// the page never holds a whole file and nothing partial ever carries the
// file's real name.

import { HttpError, HttpNetworkError, isCancellation, RequestCancelledError, serverMessage } from '@korvantis/upload-core'
import { clientBaseUrl, ENDPOINTS, isForeignUrl, signRequestHeaders } from '../../api/client'
import { fs } from '../../native/facilities'
import { safeStorage, STORAGE_KEYS } from '../storage'
import { serviceRequest } from './requests'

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

/** Bytes gathered before each write through the shell's file access. */
const WRITE_PIECE = 4 * 1024 * 1024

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
  const tag = Math.random().toString(36).slice(2, 10)
  return `${dir ? dir + '/' : ''}.${baseName(target)}.${tag}.korvantis-download`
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

async function open(url: string, method: 'GET' | 'POST', body: string | undefined, signal?: AbortSignal): Promise<Response> {
  const full = absolute(url)
  const foreign = isForeignUrl(full)
  const headers = foreign ? {} : await serviceHeaders(method, full, body)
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

/**
 * Streams one answer into a temporary file and renames it to the target.
 * On any failure the temporary file is removed and the target left as it was.
 */
async function streamToFile(response: Response, target: string, total: number | undefined, signal: AbortSignal | undefined, report: (bytes: number, total: number | undefined) => void): Promise<number> {
  const temporary = temporaryPathFor(target)
  const handle = await fs.open(temporary, { write: true, createNew: true, mode: 0o644 })
  let written = 0
  let closed = false
  try {
    const pending: Uint8Array[] = []
    let pendingBytes = 0
    const flush = async () => {
      if (pendingBytes === 0) return
      const piece = new Uint8Array(pendingBytes)
      let at = 0
      for (const part of pending) {
        piece.set(part, at)
        at += part.length
      }
      pending.length = 0
      pendingBytes = 0
      let offset = 0
      while (offset < piece.length) {
        const n = await handle.write(offset === 0 ? piece : piece.subarray(offset))
        if (!(n > 0)) throw new Error(`Could not write to ${target}`)
        offset += n
      }
      written += piece.length
    }
    const reader = response.body?.getReader()
    if (reader) {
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
        report(written + pendingBytes, total)
        if (pendingBytes >= WRITE_PIECE) await flush()
      }
    } else {
      // No stream from this platform's fetch: the answer arrives whole.
      const bytes = new Uint8Array(await response.arrayBuffer())
      for (let at = 0; at < bytes.length; at += WRITE_PIECE) {
        pending.push(bytes.subarray(at, at + WRITE_PIECE))
        pendingBytes += Math.min(WRITE_PIECE, bytes.length - at)
        await flush()
      }
    }
    await flush()
    if (total !== undefined && total > 0 && written !== total) throw new HttpNetworkError(`The download ended after ${written} of ${total} bytes`)
    await handle.close()
    closed = true
    await fs.rename(temporary, target)
    return written
  } catch (error) {
    if (!closed) await handle.close().catch(() => null)
    await fs.remove(temporary).catch(() => null)
    throw error
  }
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
      const response = await open(record.url, 'GET', undefined, signal)
      const bytesWritten = await streamToFile(response, targetPath, lengthOf(response) ?? record.size, signal, report)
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
  const response = await open(ENDPOINTS.DRIVE.DOWNLOAD, 'POST', body, signal)
  const bytesWritten = await streamToFile(response, targetPath, lengthOf(response) ?? record?.size, signal, report)
  report(bytesWritten, bytesWritten)
  return { success: true, targetPath, bytesWritten }
}

/** Streams a ZIP of the entries to the target, as downloadToPath does for one file. */
export async function downloadArchiveToPath(targetPath: string, ids: Array<number | string>, size: number | undefined, signal?: AbortSignal, onProgress?: DownloadProgress): Promise<DownloadResult> {
  const started = Date.now()
  const parent = parentOf(targetPath)
  if (parent) await fs.mkdir(parent, { recursive: true }).catch(() => null)
  const response = await open(ENDPOINTS.DRIVE.DOWNLOAD, 'POST', JSON.stringify({ ids }), signal)
  const total = lengthOf(response)
  const bytesWritten = await streamToFile(response, targetPath, total, signal, (bytes, t) =>
    onProgress?.(bytes, t ?? size, bytes / Math.max(0.001, (Date.now() - started) / 1000)),
  )
  return { success: true, targetPath, bytesWritten }
}
