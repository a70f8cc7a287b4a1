// Uploads one file into the drive: asks the service how (init), then follows
// the answer — nothing to do, an entry at once, chunks through the service,
// parts to object storage, or one direct PUT — and finalizes. Multipart and
// chunked uploads leave resume records until they are finalized, so a later
// call for the same file continues where this one stopped.

import { contentTypeFor, OCTET_STREAM } from './contentTypes'
import {
  errorMessage,
  HttpError,
  HttpNetworkError,
  isCancellation,
  RequestCancelledError,
  TRANSFER_CANCELLED,
} from './errors'
import {
  uploadHost,
  type BadgedFileStatus,
  type ByteTransport,
  type LocalFileStatus,
  type ServiceAnswer,
  type SmallUploadAnswer,
  type StepOutcome,
  type UploadHost,
} from './host'
import {
  deleteResumeRecord,
  ensureResumeStore,
  readResumeRecord,
  writeResumeRecord,
  type ChunkedResumeRecord,
  type CompletedPart,
  type MultipartResumeRecord,
} from './resumeStore'
import { sha1Hex } from './sha1'
import { trackProgress, tuningProfile } from './tuning'

export interface LocalPathSource {
  localPath: string
  size: number
  name: string
  fileObject?: File
  mime?: string
  relativePath?: string
  lastModified?: number
}

export type UploadSource = File | LocalPathSource

export type CollisionBehavior = 'keep_both' | 'skip'

export interface UploadRequest {
  source: UploadSource
  /** The local file as the caller last saw it: a file that differs when the upload begins is refused as changed. */
  expected?: LocalFileStatus | null
  /**
   * The SHA-256 of the local file as `expected` describes it (taken in the
   * same call as that status). Given both, the upload starts without reading
   * the file first: the byte step refuses a file that is no longer so.
   */
  checksum?: string
  targetFolderId?: number | string | null
  relativePath?: string | null
  collisionBehavior?: CollisionBehavior
  isVault?: boolean
  /**
   * A sync badge the host sets on a small local file once the service
   * finalized it, in the call that sends it; the result then carries the
   * file's status after the badge. Otherwise the caller sets its own.
   */
  badge?: string
  signal?: AbortSignal
  onProgress?: (sent: number, total: number, speed: number) => void
}

export interface DriveEntryLike {
  id?: number | string
  [key: string]: unknown
}

export interface UploadResult {
  skipped?: boolean
  entry?: DriveEntryLike | null
  deduplicated?: boolean
  /** The file's status read after the host set the badge asked for; absent when it set none. */
  badged?: BadgedFileStatus
}

export type UploadStatus = 'uploading' | 'finalizing' | 'paused' | 'cancelled' | 'error' | 'pending'

interface Endpoints {
  part?: string
  upload?: string
  finalize?: string
  status?: string
  abort?: string
}

export interface UploadState {
  id: string
  file: UploadSource
  localPath: string | null
  status: UploadStatus
  progress: number
  uploadedBytes: number
  uploadSpeed: number
  parentId: number | string | null
  relativePath: string | null
  isVault: boolean
  controller: AbortController
  collisionBehavior: CollisionBehavior
  error: string | null
  method?: 'chunked' | 's3-multipart' | 's3-direct'
  uploadId?: string
  partSize?: number
  totalParts?: number
  chunkSize?: number
  totalChunks?: number
  endpoints: Endpoints
  uploadedParts: CompletedPart[]
  uploadedChunks: number[]
}

/** The answer shape of an init request for one mode. */
export interface ModeData {
  method?: string
  upload_id?: string
  partSize?: number
  total_parts?: number
  chunkSize?: number
  total_chunks?: number
  url?: string
  headers?: Record<string, string>
  endpoints?: Endpoints
  [key: string]: unknown
}

const SINGLE_POST_MAX = 52_428_800
const IN_MEMORY_CHECKSUM_MAX = 52_428_800
/**
 * A local file up to this size is hashed as its upload begins, in the call
 * that takes its status: it is sent whole at once, seldom resumed, and a
 * small file's cost is its round trips.
 */
const HASH_AT_START_MAX = 8 * 1024 * 1024
/** Below this, a direct upload asks for no progress as it goes (each report is an event to every window). */
const PROGRESS_MIN_BYTES = 256 * 1024
/**
 * A local file up to this size goes in one call of a host that can send it
 * whole (hash, init, PUT, finalize): its cost is its round trips, not its bytes.
 */
export const SMALL_UPLOAD_MAX = 1024 * 1024

// ---- small helpers ----------------------------------------------------------

function isLocal(source: UploadSource): source is LocalPathSource {
  return typeof (source as LocalPathSource).localPath === 'string' && (source as LocalPathSource).localPath !== ''
}

function fileObjectOf(source: UploadSource): File | null {
  if (isLocal(source)) return source.fileObject ?? null
  return source
}

function sizeOf(source: UploadSource): number {
  const n = Number((source as { size?: unknown }).size)
  return Number.isFinite(n) && n > 0 ? n : 0
}

function folderRelativePath(source: UploadSource): string {
  if (isLocal(source)) return ''
  return (source as File & { webkitRelativePath?: string }).webkitRelativePath ?? ''
}

function lastModifiedOf(source: UploadSource): number {
  const n = Number((source as { lastModified?: unknown }).lastModified)
  return Number.isFinite(n) && n > 0 ? n : 0
}

/**
 * The key of a file's resume records. A local file is known by its absolute
 * path as well as size and modification time: two different files of one name
 * and size never share records, so a resumed upload never mixes their parts.
 */
export function uploadIdentity(source: UploadSource, relativePath?: string | null, mtime?: number): string {
  const m = mtime ?? lastModifiedOf(source)
  const size = sizeOf(source)
  if (isLocal(source)) return sha1Hex(`${source.localPath}-${size}-${m}`)
  const p = folderRelativePath(source) || relativePath || source.name
  return sha1Hex(`${p}-${size}-${m}`)
}

export function folderPart(relativePath: string | null | undefined): string | null {
  if (!relativePath) return null
  const segments = relativePath.replace(/\\/g, '/').replace(/^\/+/, '').split('/')
  if (segments.length < 2) return null
  return segments.slice(0, -1).join('/')
}

export function contentTypeOf(source: UploadSource): string {
  const own = (source as { type?: unknown }).type
  if (typeof own === 'string' && own) return own
  const object = fileObjectOf(source)
  if (object?.type) return object.type
  const mime = (source as LocalPathSource).mime
  if (typeof mime === 'string' && mime) return mime
  return contentTypeFor(source.name)
}

function parentIdValue(id: number | string | null | undefined): number | string | null {
  if (id === undefined || id === null || id === '') return null
  if (typeof id === 'number') return id
  return /^\d+$/.test(id) ? Number(id) : id
}

function progressOf(done: number, size: number): number {
  return size > 0 ? Math.min(99, Math.round((done / size) * 100)) : 0
}

function isOffline(): boolean {
  const nav = (globalThis as { navigator?: { onLine?: boolean } }).navigator
  return nav?.onLine === false
}

function cancelledError(state: UploadState): RequestCancelledError {
  return cancelledBy(state.controller.signal)
}

function cancelledBy(signal: AbortSignal | undefined): RequestCancelledError {
  const reason = signal?.reason
  const text = reason instanceof Error ? reason.message : typeof reason === 'string' && reason ? reason : TRANSFER_CANCELLED
  return new RequestCancelledError(text)
}

// ---- resume records -------------------------------------------------------------

export function applyResumeRecord(state: UploadState, record: MultipartResumeRecord | ChunkedResumeRecord): void {
  const size = sizeOf(state.file)
  if ('partSize' in record) {
    state.method = 's3-multipart'
    state.uploadId = record.uploadId
    state.partSize = record.partSize
    state.totalParts = record.totalParts
    state.endpoints = {
      part: record.partEndpoint,
      finalize: record.finalizeEndpoint ?? undefined,
      status: record.statusEndpoint ?? undefined,
      abort: record.abortEndpoint ?? undefined,
    }
    state.uploadedParts = [...(record.completedParts ?? [])].sort((a, b) => a.partNumber - b.partNumber)
    state.uploadedBytes = state.uploadedParts.reduce((sum, p) => sum + (p.size || 0), 0)
  } else {
    state.method = 'chunked'
    state.uploadId = record.uploadId
    state.chunkSize = record.chunkSize
    state.totalChunks = record.totalChunks
    state.endpoints = {
      upload: record.uploadEndpoint,
      finalize: record.finalizeEndpoint ?? undefined,
      status: record.statusEndpoint ?? undefined,
      abort: record.abortEndpoint ?? undefined,
    }
    state.uploadedChunks = [...(record.uploadedChunks ?? [])].sort((a, b) => a - b)
    state.uploadedBytes = chunkBytes(state.uploadedChunks, record.chunkSize, size)
  }
  state.progress = progressOf(state.uploadedBytes, size)
}

function chunkBytes(indexes: number[], chunkSize: number, size: number): number {
  return indexes.reduce((sum, i) => sum + Math.max(0, Math.min((i + 1) * chunkSize, size) - i * chunkSize), 0)
}

export function buildModeData(state: UploadState): ModeData | null {
  const e = state.endpoints
  if (state.method === 's3-multipart' && state.uploadId && state.partSize && state.totalParts && e.part) {
    return {
      method: 's3-multipart',
      upload_id: state.uploadId,
      partSize: state.partSize,
      total_parts: state.totalParts,
      endpoints: { part: e.part, finalize: e.finalize, status: e.status, abort: e.abort },
    }
  }
  if (state.method === 'chunked' && state.uploadId && state.chunkSize && state.totalChunks && e.upload && e.status && e.finalize) {
    return {
      method: 'chunked',
      upload_id: state.uploadId,
      chunkSize: state.chunkSize,
      total_chunks: state.totalChunks,
      endpoints: { upload: e.upload, finalize: e.finalize, status: e.status, abort: e.abort },
    }
  }
  return null
}

function recordBase(state: UploadState) {
  return {
    uploadId: state.uploadId!,
    finalizeEndpoint: state.endpoints.finalize ?? null,
    statusEndpoint: state.endpoints.status ?? null,
    abortEndpoint: state.endpoints.abort ?? null,
    fileName: state.file.name,
    fileSize: sizeOf(state.file),
    mimeType: contentTypeOf(state.file) || OCTET_STREAM,
    lastModified: lastModifiedOf(state.file) || Date.now(),
    relativePath: state.relativePath,
    updatedAt: Date.now(),
  }
}

function saveMultipartRecord(state: UploadState): Promise<void> {
  if (!state.uploadId || !state.partSize || !state.totalParts || !state.endpoints.part) return Promise.resolve()
  return writeResumeRecord('multipart', state.id, {
    ...recordBase(state),
    partSize: state.partSize,
    totalParts: state.totalParts,
    partEndpoint: state.endpoints.part,
    completedParts: state.uploadedParts.map((p) => ({ ...p })),
  })
}

function saveChunkedRecord(state: UploadState): Promise<void> {
  const e = state.endpoints
  if (!state.uploadId || !state.chunkSize || !state.totalChunks || !e.upload || !e.status || !e.finalize) return Promise.resolve()
  return writeResumeRecord('chunked', state.id, {
    ...recordBase(state),
    chunkSize: state.chunkSize,
    totalChunks: state.totalChunks,
    uploadEndpoint: e.upload,
    uploadedChunks: [...state.uploadedChunks],
  })
}

// ---- file slices -------------------------------------------------------------------

/**
 * One byte range of the source. A local file is read when the range's turn
 * comes; a read that gives fewer bytes than the range means the file changed
 * under the upload, which fails it rather than sending a corrupt file.
 */
export type SliceBody = Blob | Uint8Array<ArrayBuffer>

export async function readSlice(source: UploadSource, start: number, end: number, contentType?: string): Promise<SliceBody> {
  const object = fileObjectOf(source)
  if (object) return object.slice(start, end, contentType)
  if (!isLocal(source)) throw new Error(`No file source available to read slice for ${(source as { name?: string }).name ?? ''}`)
  const type = contentType ?? OCTET_STREAM
  const length = end - start
  if (length <= 0) return new Blob([], { type })
  const host = uploadHost()
  // Long ranges (a direct upload, the one-request form) are read in pieces so
  // that no single answer of the core carries more than one piece.
  const pieces: Uint8Array<ArrayBuffer>[] = []
  for (let at = start; at < end; at += READ_PIECE) {
    const size = Math.min(READ_PIECE, end - at)
    let bytes: Uint8Array
    try {
      bytes = await host.readFileChunk(source.localPath, at, size)
    } catch (first) {
      // The whole file through the shell's file access is the last way to
      // read it, taken only for files small enough to hold in the page.
      if (sizeOf(source) > WHOLE_READ_MAX) throw first instanceof Error ? first : new Error(String(first))
      try {
        const whole = await host.readWholeFile(source.localPath)
        bytes = whole.subarray(start, end)
        if (bytes.length !== length) throw changedError(source.name)
        return new Blob([bytes as Uint8Array<ArrayBuffer>], { type })
      } catch (second) {
        if (second instanceof Error && second.message === changedError(source.name).message) throw second
        throw first instanceof Error ? first : new Error(String(first))
      }
    }
    if (bytes.length !== size) throw changedError(source.name)
    pieces.push(bytes as Uint8Array<ArrayBuffer>)
  }
  // One piece goes as the bytes themselves: the web view sends a byte array
  // faster than a blob made of it.
  return pieces.length === 1 ? pieces[0]! : new Blob(pieces, { type })
}

function asBlob(body: SliceBody, type: string): Blob {
  return body instanceof Blob ? body : new Blob([body], { type })
}

const READ_PIECE = 16 * 1024 * 1024
const WHOLE_READ_MAX = 64 * 1024 * 1024

/** The failure of an upload whose local file changed under it (never sent as a mix of old and new bytes). */
export function changedError(name: string): Error {
  return new Error(`"${name}" changed while it was being uploaded; upload it again.`)
}

/**
 * The byte step when the host brings none: the engine reads each range and
 * PUTs it with the host's raw request.
 */
function requestTransport(host: UploadHost): ByteTransport {
  return {
    readsSource: () => false,
    async put(request) {
      const body = request.body ?? (await readSlice(request.source, request.start, request.end, request.contentType))
      const answer = await host.transferRequest({
        method: 'PUT',
        url: request.url,
        body,
        headers: request.headers,
        signal: request.signal,
        raw: true,
        onUploadProgress: request.onProgress
          ? (sent, total) => {
              if (total) request.onProgress!(sent)
            }
          : undefined,
      })
      return { status: answer.status, headers: answer.headers }
    },
  }
}

export function transportOf(host: UploadHost): ByteTransport {
  return host.transport ?? requestTransport(host)
}

// ---- the modes ---------------------------------------------------------------------

type Outcome =
  | { kind: 'done'; result: UploadResult }
  | { kind: 'error'; message: string | null; error?: unknown }
  | { kind: 'cancelled'; error: Error }
  | { kind: 'offline'; error: Error }
  | { kind: 'expired'; error: Error }

interface Context {
  state: UploadState
  contentType: string
  report: (sent: number) => void
  /** The local file's status when the upload began, checked again before finalize. */
  startStatus: LocalFileStatus | null
  /** Set once every byte went in one transfer that found the file as `startStatus` before and after reading it. */
  bytesChecked?: boolean
}

function startCheck(state: UploadState): Outcome | null {
  if (state.controller.signal.aborted || state.status === 'paused' || state.status === 'cancelled') {
    if (state.status !== 'cancelled') state.status = 'paused'
    return { kind: 'cancelled', error: cancelledError(state) }
  }
  return null
}

function failureOutcome(ctx: Context, error: unknown): Outcome {
  if (isCancellation(error) || ctx.state.controller.signal.aborted) {
    if (ctx.state.status !== 'cancelled') ctx.state.status = 'paused'
    return { kind: 'cancelled', error: cancelledError(ctx.state) }
  }
  if (error instanceof HttpNetworkError && isOffline()) {
    ctx.state.status = 'paused'
    return { kind: 'offline', error }
  }
  ctx.state.status = 'error'
  ctx.state.error = errorMessage(error)
  return { kind: 'error', message: ctx.state.error, error }
}

async function askStatus(ctx: Context, kind: 'multipart' | 'chunked'): Promise<Outcome | Record<string, unknown> | null> {
  const { state } = ctx
  if (!state.endpoints.status) return null
  try {
    const answer = await uploadHost().serviceRequest<Record<string, unknown>>(state.endpoints.status, {
      method: 'POST',
      body: { upload_id: state.uploadId },
      signal: state.controller.signal,
    })
    return answer.data ?? {}
  } catch (error) {
    if (error instanceof HttpError && (error.status === 404 || error.status === 410)) {
      await deleteResumeRecord(kind, state.id)
      state.method = undefined
      state.uploadId = undefined
      state.uploadedParts = []
      state.uploadedChunks = []
      state.status = 'pending'
      return { kind: 'expired', error }
    }
    return failureOutcome(ctx, error)
  }
}

function isOutcome(value: unknown): value is Outcome {
  return !!value && typeof value === 'object' && 'kind' in value
}

/**
 * Runs `send` for each item with at most `parallelism` at a time; the first
 * failure stops new items. While pieces are being sent, the next pieces'
 * bytes are read ahead (at most `parallelism` of them), so reading and sending
 * overlap; memory stays bounded by twice the pieces in flight.
 */
async function pool<T>(
  items: T[],
  parallelism: number,
  read: (item: T) => Promise<SliceBody | null>,
  send: (item: T, body: SliceBody | null) => Promise<void>,
  keepGoing: () => boolean,
): Promise<unknown> {
  let next = 0
  let failure: unknown = null
  const ahead = new Map<number, Promise<SliceBody | null>>()
  const bodyOf = (index: number): Promise<SliceBody | null> => {
    const early = ahead.get(index)
    ahead.delete(index)
    return early ?? read(items[index]!)
  }
  const readAhead = () => {
    for (let i = next; i < items.length && ahead.size < parallelism; i++) {
      if (ahead.has(i)) continue
      const pending = read(items[i]!)
      pending.catch(() => {}) // a failure counts when its piece's turn comes
      ahead.set(i, pending)
    }
  }
  const workers = Math.max(1, Math.min(parallelism, items.length))
  await Promise.all(
    Array.from({ length: workers }, async () => {
      while (next < items.length && failure === null && keepGoing()) {
        const index = next++
        try {
          const body = await bodyOf(index)
          if (failure !== null || !keepGoing()) break
          readAhead()
          await send(items[index]!, body)
        } catch (error) {
          failure ??= error
        }
      }
    }),
  )
  ahead.clear()
  return failure
}

function headerValue(headers: Record<string, string>, name: string): string {
  for (const [k, v] of Object.entries(headers)) if (k.toLowerCase() === name) return v
  return ''
}

export function withoutContentType(headers: Record<string, string> | undefined): Record<string, string> {
  return Object.fromEntries(Object.entries(headers ?? {}).filter(([k]) => k.toLowerCase() !== 'content-type'))
}

interface Pieces {
  todo: number[]
  parallelism: number
  pieceSize: number
  /** The number of the piece that starts at byte 0 (parts count from 1, chunks from 0). */
  first: number
  bytesDone: number
  contentType: string | undefined
  /** Whether the pieces' bytes are read here before `send`; a transport that reads them itself gets null. */
  readHere: boolean
  /** Sends one piece; the function it gives records the piece as done. */
  send(n: number, body: SliceBody | null, progress: (sent: number) => void, range: readonly [number, number]): Promise<(size: number) => void>
}

/** Sends the missing pieces of a multipart or chunked upload, reporting bytes done plus bytes in flight. */
async function sendPieces(ctx: Context, pieces: Pieces): Promise<unknown> {
  const { state } = ctx
  const size = sizeOf(state.file)
  let bytesDone = pieces.bytesDone
  const inFlight = new Map<number, number>()
  const report = () => ctx.report(bytesDone + [...inFlight.values()].reduce((a, b) => a + b, 0))
  report()
  const range = (n: number) => {
    const start = (n - pieces.first) * pieces.pieceSize
    return [start, Math.min(start + pieces.pieceSize, size)] as const
  }
  return pool(
    pieces.todo,
    pieces.parallelism,
    async (n) => (pieces.readHere ? readSlice(state.file, ...range(n), pieces.contentType) : null),
    async (n, body) => {
      const [start, end] = range(n)
      inFlight.set(n, 0)
      try {
        const record = await pieces.send(n, body, (sent) => {
          inFlight.set(n, Math.min(sent, end - start))
          report()
        }, [start, end])
        inFlight.delete(n)
        bytesDone += end - start
        record(end - start)
        report()
      } catch (error) {
        // A failed piece's bytes in flight are taken back out.
        inFlight.delete(n)
        report()
        throw error
      }
    },
    () => state.status === 'uploading' && !state.controller.signal.aborted,
  )
}

async function runMultipart(ctx: Context, data: ModeData, parallelism: number): Promise<Outcome> {
  const { state } = ctx
  const early = startCheck(state)
  if (early) return early
  const partSize = Number(data.partSize)
  const total = Number(data.total_parts)
  if (!data.upload_id || !(partSize > 0) || !(total > 0) || !data.endpoints?.part) {
    state.status = 'error'
    state.error = 'Invalid multipart upload data'
    return { kind: 'error', message: state.error }
  }
  state.method = 's3-multipart'
  state.uploadId = data.upload_id
  state.partSize = partSize
  state.totalParts = total
  state.endpoints = { ...data.endpoints }
  await saveMultipartRecord(state)

  const status = await askStatus(ctx, 'multipart')
  if (isOutcome(status)) return status
  if (status) {
    const parts = Array.isArray(status.completed_parts) ? (status.completed_parts as Array<Record<string, unknown>>) : []
    state.uploadedParts = parts
      .map((p) => ({ partNumber: Number(p.part_number), etag: String(p.etag ?? '').replace(/"/g, ''), size: Number(p.size) || 0 }))
      .filter((p) => p.partNumber >= 1 && p.etag !== '')
      .sort((a, b) => a.partNumber - b.partNumber)
    if (Number(status.part_size) > 0) state.partSize = Number(status.part_size)
    if (Number(status.total_parts) > 0) state.totalParts = Number(status.total_parts)
    await saveMultipartRecord(state)
  }

  const done = new Set(state.uploadedParts.map((p) => p.partNumber))
  const todo: number[] = []
  for (let n = 1; n <= state.totalParts!; n++) if (!done.has(n)) todo.push(n)
  const transport = transportOf(uploadHost())
  const failure = await sendPieces(ctx, {
    todo,
    parallelism,
    pieceSize: state.partSize!,
    first: 1,
    bytesDone: state.uploadedParts.reduce((sum, p) => sum + p.size, 0),
    contentType: undefined,
    readHere: !transport.readsSource(state.file),
    async send(n, body, _progress, [start, end]) {
      const answer = await uploadHost().serviceRequest<{ url?: string; headers?: Record<string, string> }>(state.endpoints.part!, {
        method: 'POST',
        body: { upload_id: state.uploadId, part_number: n },
        signal: state.controller.signal,
      })
      const url = answer.data?.url
      if (!url) throw new Error('Multipart part URL missing')
      // Parts go without progress of their own: each done part reports.
      const put = await transport.put({
        url,
        headers: withoutContentType(answer.data?.headers),
        source: state.file,
        start,
        end,
        body,
        expected: ctx.startStatus,
        signal: state.controller.signal,
      })
      const etag = headerValue(put.headers, 'etag').replace(/"/g, '')
      if (!etag) throw new Error('Multipart upload part is missing an ETag')
      return (size) => {
        state.uploadedParts = [...state.uploadedParts, { partNumber: n, etag, size }].sort((a, b) => a.partNumber - b.partNumber)
        void saveMultipartRecord(state)
      }
    },
  })
  if (failure !== null) return failureOutcome(ctx, failure)
  const stopped = startCheck(state)
  if (stopped) return stopped
  return finalize(ctx, state.endpoints.finalize, {
    parts: state.uploadedParts.map((p) => ({ part_number: p.partNumber, etag: p.etag })),
  })
}

async function runChunked(ctx: Context, data: ModeData, parallelism: number): Promise<Outcome> {
  const { state } = ctx
  const early = startCheck(state)
  if (early) return early
  const chunkSize = Number(data.chunkSize)
  const total = Number(data.total_chunks)
  if (!data.upload_id || !(chunkSize > 0) || !(total > 0) || !data.endpoints?.upload || !data.endpoints?.finalize) {
    state.status = 'error'
    state.error = 'Invalid chunked upload data'
    return { kind: 'error', message: state.error }
  }
  state.method = 'chunked'
  state.uploadId = data.upload_id
  state.chunkSize = chunkSize
  state.totalChunks = total
  state.endpoints = { ...data.endpoints }
  await saveChunkedRecord(state)

  const status = await askStatus(ctx, 'chunked')
  if (isOutcome(status)) return status
  if (status && Array.isArray(status.uploaded_chunks)) {
    state.uploadedChunks = (status.uploaded_chunks as unknown[]).map(Number).filter((i) => Number.isInteger(i) && i >= 0).sort((a, b) => a - b)
    await saveChunkedRecord(state)
  }

  const done = new Set(state.uploadedChunks)
  const todo: number[] = []
  for (let i = 0; i < state.totalChunks!; i++) if (!done.has(i)) todo.push(i)
  const failure = await sendPieces(ctx, {
    todo,
    parallelism,
    pieceSize: state.chunkSize!,
    first: 0,
    bytesDone: chunkBytes(state.uploadedChunks, state.chunkSize!, sizeOf(state.file)),
    contentType: ctx.contentType,
    // Chunks go to the service itself, as forms the page builds.
    readHere: true,
    async send(i, chunk, progress) {
      const form = new FormData()
      form.append('upload_id', state.uploadId!)
      form.append('index', String(i))
      form.append('chunk', asBlob(chunk!, ctx.contentType), state.file.name)
      await uploadHost().transferRequest({
        method: 'POST',
        url: state.endpoints.upload!,
        body: form,
        signal: state.controller.signal,
        onUploadProgress: progress,
      })
      return () => {
        state.uploadedChunks = [...state.uploadedChunks, i].sort((a, b) => a - b)
        void saveChunkedRecord(state)
      }
    },
  })
  if (failure !== null) return failureOutcome(ctx, failure)
  const stopped = startCheck(state)
  if (stopped) return stopped
  return finalize(ctx, state.endpoints.finalize, null)
}

/** What a small upload's call already did past init: the PUT and finalize, when it made them. */
type SentSteps = Pick<SmallUploadAnswer, 'put' | 'finalize' | 'badge'>

function valueOf<T>(step: StepOutcome<T>): T {
  if (!step.ok) throw step.error
  return step.value
}

async function runDirect(ctx: Context, data: ModeData, sent?: SentSteps): Promise<Outcome> {
  const { state } = ctx
  const early = startCheck(state)
  if (early) return early
  if (!data.url) {
    state.status = 'error'
    state.error = 'Upload URL missing'
    return { kind: 'error', message: state.error }
  }
  state.method = 's3-direct'
  state.uploadId = data.upload_id
  const size = sizeOf(state.file)
  const transport = transportOf(uploadHost())
  try {
    // The call that asked init sent the bytes too, unless it left them to the page (an address it does not send to).
    const put = sent?.put
      ? valueOf(sent.put)
      : await transport.put({
          url: data.url,
          headers: withoutContentType(data.headers),
          source: state.file,
          start: 0,
          end: size,
          body: transport.readsSource(state.file) ? null : await readSlice(state.file, 0, size, ctx.contentType),
          contentType: ctx.contentType,
          expected: ctx.startStatus,
          signal: state.controller.signal,
          // A file this small is sent before its progress could show; it reports once, when done.
          onProgress: size > PROGRESS_MIN_BYTES ? (n) => ctx.report(Math.min(n, size)) : undefined,
        })
    ctx.bytesChecked = put.checked === true && ctx.startStatus !== null
  } catch (error) {
    return failureOutcome(ctx, error)
  }
  if (!sent?.put) return finalize(ctx, undefined, null)
  const outcome = await finalize(ctx, undefined, null, sent.finalize)
  if (outcome.kind === 'done' && sent.badge?.ok) outcome.result.badged = sent.badge.value
  return outcome
}

async function finalize(
  ctx: Context,
  endpoint: string | undefined,
  extra: { parts: Array<{ part_number: number; etag: string }> } | null,
  sent?: StepOutcome<ServiceAnswer<Record<string, unknown>>>,
): Promise<Outcome> {
  const { state } = ctx
  const host = uploadHost()
  // Invariant: a local file is stored only as the content it had when its upload began, never as a mix of two versions.
  // A file that changed since then is refused and its records dropped; a
  // transfer that checked the file around its one read has proved it already.
  if (ctx.startStatus && isLocal(state.file) && !ctx.bytesChecked) {
    let now: LocalFileStatus | null = null
    try {
      now = await host.statFile(state.file.localPath)
    } catch {
      now = null
    }
    if (!now || now.size !== ctx.startStatus.size || (now.mtime ?? 0) !== (ctx.startStatus.mtime ?? 0)) {
      await dropRecords(state.id)
      state.status = 'error'
      state.error = changedError(state.file.name).message
      return { kind: 'error', message: state.error }
    }
  }
  ctx.report(sizeOf(state.file))
  state.status = 'finalizing'
  state.progress = 100
  state.uploadedBytes = sizeOf(state.file)
  try {
    const answer = sent
      ? valueOf(sent)
      : await host.serviceRequest<Record<string, unknown>>(endpoint || host.paths.finalize, {
          method: 'POST',
          body: { upload_id: state.uploadId, ...finalizeBody(state), ...(extra ?? {}) },
          signal: state.controller.signal,
        })
    await dropRecords(state.id)
    const data = answer.data ?? {}
    if (data.skipped) return { kind: 'done', result: { skipped: true } }
    return { kind: 'done', result: { entry: ((data.data as DriveEntryLike | undefined) ?? (data as DriveEntryLike)) || null } }
  } catch (error) {
    return failureOutcome(ctx, error)
  }
}

/** The finalize body as the upload states it; the upload id comes from init. */
function finalizeBody(state: Pick<UploadState, 'parentId' | 'relativePath' | 'collisionBehavior'>): Record<string, unknown> {
  return { parent_id: state.parentId, relative_path: state.relativePath, behavior: state.collisionBehavior }
}

async function dropRecords(id: string): Promise<void> {
  await Promise.all([deleteResumeRecord('multipart', id), deleteResumeRecord('chunked', id)])
}

async function singlePost(ctx: Context, request: UploadRequest): Promise<UploadResult> {
  const { state } = ctx
  const size = sizeOf(state.file)
  const body = await readSlice(state.file, 0, size, ctx.contentType)
  const form = new FormData()
  form.append('file', asBlob(body, ctx.contentType), state.file.name)
  if (state.parentId !== null) form.append('parent_id', String(state.parentId))
  if (request.relativePath) form.append('relative_path', request.relativePath)
  if (request.collisionBehavior) form.append('behavior', request.collisionBehavior)
  const answer = await uploadHost().transferRequest<Record<string, unknown>>({
    method: 'POST',
    url: uploadHost().paths.single,
    body: form,
    signal: state.controller.signal,
    onUploadProgress: (sent) => ctx.report(Math.min(sent, size)),
  })
  ctx.report(size)
  const data = answer.data ?? {}
  const inner = data.data as Record<string, unknown> | undefined
  if (data.skipped || inner?.skipped) return { skipped: true }
  return { entry: (inner as DriveEntryLike | undefined) ?? (data as DriveEntryLike) }
}

// ---- the entry point --------------------------------------------------------------

async function checksumOf(source: UploadSource): Promise<string | undefined> {
  try {
    if (isLocal(source)) {
      try {
        const sum = await uploadHost().computeFileChecksum(source.localPath)
        if (typeof sum === 'string' && /^[0-9a-f]{64}$/.test(sum)) return sum
      } catch {
        // the next way
      }
    }
    const object = fileObjectOf(source)
    const subtle = globalThis.crypto?.subtle
    if (object && subtle && object.size <= IN_MEMORY_CHECKSUM_MAX) {
      const digest = new Uint8Array(await subtle.digest('SHA-256', await object.arrayBuffer()))
      return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')
    }
  } catch (error) {
    console.warn('Failed to compute file checksum:', error)
  }
  return undefined
}

function failWith(outcome: Outcome, fallback: string): never {
  if (outcome.kind === 'done') throw new Error('unreachable')
  // The request's own error keeps its kind (a lost connection, a refusal), so
  // that the caller can say what happened in the user's words.
  if (outcome.kind === 'error' && outcome.error instanceof Error && outcome.error.message) throw outcome.error
  if (outcome.kind === 'error') throw new Error(outcome.message || fallback)
  throw outcome.error
}

/** A local file's status as its upload begins, with its hash when the host gives both in one call. */
async function startOf(host: UploadHost, source: LocalPathSource): Promise<{ status: LocalFileStatus; hash: string | null }> {
  if (host.checksumWithStatus && sizeOf(source) <= HASH_AT_START_MAX) {
    try {
      const { hash, size, mtime } = await host.checksumWithStatus(source.localPath)
      if (typeof hash === 'string' && /^[0-9a-f]{64}$/.test(hash)) return { status: { size, mtime }, hash }
    } catch {
      // The stat below says why the file cannot be read, or finds it readable after all.
    }
  }
  return { status: await host.statFile(source.localPath), hash: null }
}

const sameStatus = (a: LocalFileStatus, b: LocalFileStatus) => a.size === b.size && (a.mtime ?? 0) === (b.mtime ?? 0)

/** The init body without the checksum. */
function initBodyOf(
  source: UploadSource,
  size: number,
  contentType: string,
  upload: Pick<UploadState, 'parentId' | 'relativePath' | 'collisionBehavior' | 'isVault'>,
): Record<string, unknown> {
  return {
    filename: source.name,
    size,
    mime: contentType,
    parent_id: upload.parentId,
    relative_path: upload.relativePath ?? undefined,
    behavior: upload.collisionBehavior,
    is_vault: upload.isVault,
  }
}

/**
 * A small local file's hash, init and, for the plain direct answer, its PUT
 * and finalize, in one call of the host; null when the upload goes the
 * ordinary way: no such host, a larger file, a hash the caller took already,
 * a file whose status is not known ahead (its resume records are found by it),
 * a resume record to continue, or a file the call could not hash at the status
 * the source gave (the ordinary way then says why, or finds it readable). The
 * answers are read by the same steps as the ordinary way's own requests.
 */
async function sendSmall(host: UploadHost, request: UploadRequest): Promise<SmallUploadAnswer | null> {
  const source = request.source
  if (!host.sendSmall || !isLocal(source) || source.fileObject || request.checksum) return null
  const known = lastModifiedOf(source)
  const expected = request.expected ?? (known > 0 ? { size: sizeOf(source), mtime: known } : null)
  if (!expected || expected.size > SMALL_UPLOAD_MAX) return null
  const size = expected.size
  const id = uploadIdentity({ ...source, size, lastModified: expected.mtime ?? undefined }, request.relativePath)
  if (readResumeRecord('multipart', id) || readResumeRecord('chunked', id)) return null
  if (request.signal?.aborted) throw new RequestCancelledError(TRANSFER_CANCELLED)
  const upload = {
    parentId: parentIdValue(request.targetFolderId),
    relativePath: folderPart(request.relativePath),
    collisionBehavior: request.collisionBehavior ?? 'keep_both',
    isVault: !!request.isVault,
  }
  const contentType = contentTypeOf(source)
  const answer = await host.sendSmall({
    path: source.localPath,
    name: source.name,
    expected,
    initBody: initBodyOf(source, size, contentType, upload),
    finalizeBody: finalizeBody(upload),
    contentType,
    ...(request.badge ? { badge: request.badge } : {}),
    signal: request.signal ?? new AbortController().signal,
  })
  if (answer.file.ok) return answer
  if (request.signal?.aborted) throw cancelledBy(request.signal)
  if (!request.expected) return null
  if ('changed' in answer.file && answer.file.changed) throw changedError(source.name)
  throw new Error(`Cannot read "${source.name}": ${errorMessage(answer.file.error)}`)
}

export async function uploadFile(request: UploadRequest): Promise<UploadResult> {
  await ensureResumeStore()
  const host = uploadHost()
  let source = request.source
  let startStatus: LocalFileStatus | null = null
  let hashAtStart: string | null = null
  const sent = await sendSmall(host, request)
  if (isLocal(source)) {
    // The file as it is now: its size decides the pieces, its modification
    // time joins its identity, and both are checked again before finalize.
    if (sent?.file.ok) {
      startStatus = { size: sent.file.value.size, mtime: sent.file.value.mtime }
      hashAtStart = sent.file.value.hash
    } else if (request.expected && request.checksum && /^[0-9a-f]{64}$/.test(request.checksum)) {
      startStatus = request.expected
      hashAtStart = request.checksum
    } else {
      try {
        ;({ status: startStatus, hash: hashAtStart } = await startOf(host, source))
      } catch (error) {
        throw new Error(`Cannot read "${source.name}": ${errorMessage(error)}`)
      }
      if (request.expected && !sameStatus(startStatus, request.expected)) throw changedError(source.name)
    }
    source = { ...source, size: startStatus.size, lastModified: startStatus.mtime ?? source.lastModified }
  }
  const id = uploadIdentity(source, request.relativePath)
  const contentType = contentTypeOf(source)
  const relativePath = folderPart(request.relativePath)
  const tuning = tuningProfile()

  const controller = new AbortController()
  const outside = request.signal
  // An upload the call finalized before the cancel is done, and said so.
  if (outside?.aborted && !sent?.finalize?.ok) throw sent ? cancelledBy(outside) : new RequestCancelledError(TRANSFER_CANCELLED)
  const onOutsideAbort = () => {
    const reason = outside?.reason
    controller.abort(reason instanceof Error || (typeof reason === 'string' && reason) ? reason : TRANSFER_CANCELLED)
  }
  outside?.addEventListener('abort', onOutsideAbort, { once: true })

  const state: UploadState = {
    id,
    file: source,
    localPath: isLocal(source) ? source.localPath : null,
    status: 'uploading',
    progress: 0,
    uploadedBytes: 0,
    uploadSpeed: 0,
    parentId: parentIdValue(request.targetFolderId),
    relativePath,
    isVault: !!request.isVault,
    controller,
    collisionBehavior: request.collisionBehavior ?? 'keep_both',
    error: null,
    endpoints: {},
    uploadedParts: [],
    uploadedChunks: [],
  }
  const size = sizeOf(source)
  const track = trackProgress(state, tuning.stallThresholdMs)
  const ctx: Context = {
    state,
    contentType,
    startStatus,
    report: (sent) => {
      track(sent, size)
      request.onProgress?.(sent, size, state.uploadSpeed > 0 ? state.uploadSpeed : 0)
    },
  }

  try {
    const multipartRecord = readResumeRecord('multipart', id)
    const chunkedRecord = multipartRecord ? undefined : readResumeRecord('chunked', id)
    if (multipartRecord) applyResumeRecord(state, multipartRecord)
    else if (chunkedRecord) applyResumeRecord(state, chunkedRecord)
    const resumed = buildModeData(state)
    if (resumed) {
      const outcome =
        resumed.method === 's3-multipart'
          ? await runMultipart(ctx, resumed, tuning.multipartParallelism)
          : await runChunked(ctx, resumed, tuning.chunkParallelism)
      if (outcome.kind === 'done') return outcome.result
      // The service no longer knows the upload (its record was dropped
      // above): the same call starts over with a fresh init.
      if (outcome.kind !== 'expired') failWith(outcome, resumed.method === 's3-multipart' ? 'Multipart upload failed' : 'Chunked upload failed')
      state.status = 'uploading'
      state.error = null
      state.endpoints = {}
      state.uploadedBytes = 0
      state.progress = 0
    }

    const checksum = hashAtStart ?? (await checksumOf(source))
    if (controller.signal.aborted) throw cancelledError(state)
    let answer: ModeData & Record<string, unknown> = {}
    let initError: unknown = null
    try {
      if (sent?.init) answer = (valueOf(sent.init).data as ModeData | undefined) ?? {}
      else {
        const body = initBodyOf(source, size, contentType, state)
        if (checksum) body.checksum = checksum
        answer = (await host.serviceRequest<ModeData>(host.paths.init, { method: 'POST', body, signal: controller.signal })).data ?? {}
      }
    } catch (error) {
      if (isCancellation(error) || controller.signal.aborted) throw cancelledError(state)
      initError = error
    }

    if (initError === null) {
      if (answer.skipped) {
        ctx.report(size)
        return { skipped: true }
      }
      if (answer.deduplicated && answer.entry) {
        ctx.report(size)
        return { entry: answer.entry as DriveEntryLike, deduplicated: true }
      }
      if (answer.entry) return { entry: answer.entry as DriveEntryLike }
      const inner = answer.data as DriveEntryLike | undefined
      if ((inner && inner.id !== undefined) || answer.id !== undefined) return { entry: inner ?? (answer as DriveEntryLike) }
      let outcome: Outcome | null = null
      if (answer.method === 'chunked') outcome = await runChunked(ctx, answer, tuning.chunkParallelism)
      else if (answer.method === 's3-multipart') outcome = await runMultipart(ctx, answer, tuning.multipartParallelism)
      else if (answer.method === 's3-direct') outcome = await runDirect(ctx, answer, sent ?? undefined)
      if (outcome) {
        if (outcome.kind === 'done') return outcome.result
        failWith(outcome, answer.method === 'chunked' ? 'Chunked upload failed' : answer.method === 's3-multipart' ? 'S3 multipart upload failed' : 'S3 direct upload failed')
      }
    }

    if (initError !== null && (size === 0 || size <= SINGLE_POST_MAX)) {
      try {
        return await singlePost(ctx, request)
      } catch (error) {
        if (isCancellation(error) || controller.signal.aborted) throw cancelledError(state)
        throw error
      }
    }
    if (initError !== null) throw initError
    throw new Error(`Unsupported upload method: ${String(answer.method)}`)
  } finally {
    outside?.removeEventListener('abort', onOutsideAbort)
  }
}
