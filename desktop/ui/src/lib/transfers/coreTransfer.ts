// The byte step of transfers, done by the core: a range of a local file PUT to
// a pre-signed object-storage address, or an object GET into a file the page
// opened. The page keeps every decision (modes, parts, records, retries, names)
// and hears progress as events; the bytes never pass through the web view.
// Addresses outside object storage, and sources that are not local paths,
// keep the page's own requests.

import {
  changedError,
  HttpError,
  HttpNetworkError,
  readSlice,
  RequestCancelledError,
  serverMessage,
  type BadgedFileStatus,
  type ByteTransport,
  type HashedFileStatus,
  type PutAnswer,
  type PutRequest,
  type ServiceAnswer,
  type SmallUploadAnswer,
  type SmallUploadRequest,
  type StepOutcome,
  type UploadHost,
  type UploadSource,
} from '@korvantis/upload-core'
import { invokeFacility, isDesktopShell, listen } from '../../core/bridge'

export const TRANSFER_PROGRESS_EVENT = 'transfer-progress'

interface CoreAnswer {
  status?: number
  headers?: Record<string, string>
  body?: string
  bytes?: number
  failure?: 'network' | 'cancelled' | 'changed' | 'read' | 'write'
  message?: string
}

const progress = new Map<string, (bytes: number) => void>()
let listening = false
let lastId = 0

function follow(id: string, onProgress: (bytes: number) => void): void {
  if (!listening) {
    listening = true
    listen<{ id?: unknown; bytes?: unknown }>(TRANSFER_PROGRESS_EVENT, (payload) => {
      if (typeof payload?.id === 'string' && typeof payload.bytes === 'number') progress.get(payload.id)?.(payload.bytes)
    })
  }
  progress.set(id, onProgress)
}

/** One call of the core's transfer facility, cancelled with `signal`. */
async function run<T = CoreAnswer>(op: 'put' | 'get' | 'send_small', args: Record<string, unknown>, signal: AbortSignal | undefined, onProgress?: (bytes: number) => void): Promise<T> {
  if (signal?.aborted) throw new RequestCancelledError()
  const id = `${op}-${Date.now().toString(36)}-${++lastId}`
  if (onProgress) follow(id, onProgress)
  const cancel = () => void invokeFacility('transfer', 'cancel', { id }).catch(() => null)
  signal?.addEventListener('abort', cancel, { once: true })
  try {
    // A refusal (an address or header the core does not send) is its text.
    return await invokeFacility<T>('transfer', op, { ...args, id, progress: onProgress !== undefined }).catch((reason: unknown) => {
      throw new Error(String(reason))
    })
  } finally {
    signal?.removeEventListener('abort', cancel)
    progress.delete(id)
  }
}

function bodyOf(answer: CoreAnswer): unknown {
  const text = answer.body ?? ''
  try {
    return text ? JSON.parse(text) : text
  } catch {
    return text // a storage error in XML, or plain text
  }
}

/** The answer as the page's own request would have ended: an error for anything but a success. */
function settled(answer: CoreAnswer, signal: AbortSignal | undefined, name: string): CoreAnswer & { status: number } {
  if (answer.failure === 'cancelled' || signal?.aborted) throw new RequestCancelledError()
  if (answer.failure === 'network') throw new HttpNetworkError(answer.message)
  if (answer.failure === 'changed') throw changedError(name)
  if (answer.failure) throw new Error(answer.message || 'The transfer failed')
  const status = Number(answer.status)
  if (!(status >= 200 && status < 300)) {
    const data = bodyOf(answer)
    throw new HttpError(status, data, serverMessage(data) || `Request failed with status ${status}`)
  }
  return { ...answer, status }
}

/** The path the core reads a source from: a local file, in the program (not a file object). */
function localPathOf(source: UploadSource): string | null {
  const s = source as { localPath?: unknown; fileObject?: unknown }
  return isDesktopShell() && typeof s.localPath === 'string' && s.localPath !== '' && !s.fileObject ? s.localPath : null
}

/**
 * The upload engine's byte step in this program: local files go from the core
 * to object storage; anything else (a file object, an address outside object
 * storage) goes as the page's own request.
 */
export function coreTransport(host: UploadHost, isObjectStorageUrl: (url: string) => boolean): ByteTransport {
  return {
    readsSource: (source) => localPathOf(source) !== null,
    async put(request: PutRequest): Promise<PutAnswer> {
      const path = localPathOf(request.source)
      if (path === null || !isObjectStorageUrl(request.url)) {
        const body = request.body ?? (await readSlice(request.source, request.start, request.end, request.contentType))
        const answer = await host.transferRequest({ method: 'PUT', url: request.url, body, headers: request.headers, signal: request.signal, raw: true })
        return { status: answer.status, headers: answer.headers }
      }
      const headers = { ...request.headers, ...(request.contentType ? { 'Content-Type': request.contentType } : {}) }
      const answer = await run(
        'put',
        {
          url: request.url,
          headers,
          path,
          offset: request.start,
          size: request.end - request.start,
          expected: request.expected ? { size: request.expected.size, mtime: request.expected.mtime } : null,
        },
        request.signal,
        request.onProgress,
      )
      const done = settled(answer, request.signal, request.source.name)
      // The core read the range itself, refusing a file that was not as expected before or after.
      return { status: done.status, headers: done.headers ?? {}, checked: request.expected !== null }
    },
  }
}

/** Whether the core can take this download: in the program, from object storage. */
export function coreDownloads(url: string, isObjectStorageUrl: (url: string) => boolean): boolean {
  return isDesktopShell() && isObjectStorageUrl(url)
}

/**
 * GETs `url` into the page's open file `rid`; the bytes written and the
 * length the answer announced (when it did).
 */
export async function coreDownload(url: string, rid: number, label: string, signal: AbortSignal | undefined, onProgress: (bytes: number) => void): Promise<{ bytes: number; length: number | undefined }> {
  const answer = settled(await run('get', { url, headers: {}, rid }, signal, onProgress), signal, label)
  const length = Number(answer.headers?.['content-length'])
  return { bytes: Number(answer.bytes) || 0, length: Number.isFinite(length) && length > 0 ? length : undefined }
}

interface CoreSmallAnswer {
  file: (HashedFileStatus & { failure?: undefined }) | { failure: string; message?: string }
  init?: CoreAnswer
  put?: CoreAnswer
  finalize?: CoreAnswer
  badge?: (BadgedFileStatus & { failure?: undefined }) | { failure: string; message?: string }
}

/** How the core's service requests meet the page's service client: their addresses, headers and the answers it hears of. */
export interface ServiceSide {
  url(path: string): string
  headers(url: string): Record<string, string>
  note(url: string, outcome: { status: number | null; cancelled?: boolean; headers?: unknown; body?: unknown }): void
}

function step<T>(run: () => T): StepOutcome<T> {
  try {
    return { ok: true, value: run() }
  } catch (error) {
    return { ok: false, error }
  }
}

/** A service step read as the service client reads its answers; the page's maintenance signal hears of it too. */
function serviceStep(answer: CoreAnswer | undefined, url: string, side: ServiceSide): StepOutcome<ServiceAnswer<Record<string, unknown>>> | undefined {
  if (!answer) return undefined
  if (answer.failure) side.note(url, { status: null, cancelled: answer.failure === 'cancelled' })
  else side.note(url, { status: Number(answer.status), headers: answer.headers, body: bodyOf(answer) })
  // Past the call, a step that went through stands even when the page has cancelled since.
  return step(() => {
    const done = settled(answer, undefined, '')
    return { status: done.status, data: bodyOf(done) as Record<string, unknown> }
  })
}

function badgeStep(answer: CoreSmallAnswer['badge']): StepOutcome<BadgedFileStatus> | undefined {
  if (!answer) return undefined
  if (answer.failure !== undefined) return { ok: false, error: new Error(answer.message || 'The badge could not be written') }
  return { ok: true, value: answer }
}

/**
 * A small local file's whole direct upload in one call of the core: it hashes
 * the file, sends init, and for the plain direct answer the checked PUT and
 * finalize, signing both service requests; the page built both bodies and
 * reads every answer.
 */
export function coreSendSmall(paths: { init: string; finalize: string }, side: ServiceSide): (request: SmallUploadRequest) => Promise<SmallUploadAnswer> {
  return async (request) => {
    const initUrl = side.url(paths.init)
    const finalizeUrl = side.url(paths.finalize)
    const answer = await run<CoreSmallAnswer>(
      'send_small',
      {
        path: request.path,
        expected: request.expected,
        contentType: request.contentType,
        ...(request.badge ? { badge: request.badge } : {}),
        init: { url: initUrl, headers: side.headers(initUrl), body: request.initBody },
        finalize: { url: finalizeUrl, headers: side.headers(finalizeUrl), body: request.finalizeBody },
      },
      request.signal,
    )
    const file = answer.file
    if (file.failure !== undefined) return { file: { ok: false, error: new Error(file.message || 'The file cannot be read'), changed: file.failure === 'changed' } }
    return {
      file: { ok: true, value: { hash: file.hash, size: file.size, mtime: file.mtime, mtimeNs: file.mtimeNs, ctimeNs: file.ctimeNs, ino: file.ino } },
      init: serviceStep(answer.init, initUrl, side),
      // The core read the file itself, refusing one that was not as hashed before and after.
      put: answer.put && step(() => ({ status: settled(answer.put!, undefined, request.name).status, headers: answer.put!.headers ?? {}, checked: true })),
      finalize: serviceStep(answer.finalize, finalizeUrl, side),
      badge: badgeStep(answer.badge),
    }
  }
}
