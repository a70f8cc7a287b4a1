// What the engine needs from the program around it: the service client, a
// raw HTTP client for object storage, the core's file commands and the
// shell's file access. The web UI installs its own at start; tests install
// doubles or the same pieces pointed at a local service.

import type { SliceBody, UploadSource } from './engine'

export interface ServiceAnswer<T = unknown> {
  status: number
  data: T
}

export interface TransferAnswer<T = unknown> extends ServiceAnswer<T> {
  /** Response header names in lower case. */
  headers: Record<string, string>
}

export interface ServiceRequestOptions {
  method?: string
  body?: unknown
  headers?: Record<string, string>
  signal?: AbortSignal
}

export interface TransferRequestOptions {
  method: string
  url: string
  body?: unknown
  headers?: Record<string, string>
  signal?: AbortSignal
  onUploadProgress?: (sent: number, total: number | undefined) => void
  /** Straight to the URL: no signature, no bearer token. */
  raw?: boolean
}

export interface LocalFileStatus {
  size: number
  /** Modification time in milliseconds, when known. */
  mtime: number | null
}

/** One PUT of a byte range of a source to a pre-signed object-storage URL. */
export interface PutRequest {
  url: string
  /** The storage protocol's headers, as the service gave them. */
  headers: Record<string, string>
  source: UploadSource
  start: number
  end: number
  /** The range's bytes when the engine read them; null when the transport reads the source itself. */
  body: SliceBody | null
  /** The body's content type, when the request carries one (a direct upload). */
  contentType?: string
  /** The local file as the upload found it: a file that differs now is refused. */
  expected: LocalFileStatus | null
  signal: AbortSignal
  onProgress?: (sent: number) => void
}

export interface PutAnswer {
  status: number
  /** Response header names in lower case. */
  headers: Record<string, string>
  /** True when the transport read the range itself and found the file as `expected` before and after. */
  checked?: boolean
}

/**
 * The step that moves a file's bytes to object storage. The engine keeps
 * every decision (modes, parts, records, errors); the transport only sends.
 * It rejects with HttpError, HttpNetworkError or RequestCancelledError as the
 * requests do.
 */
export interface ByteTransport {
  /** True when put() reads this source's bytes itself, so the engine never reads them. */
  readsSource(source: UploadSource): boolean
  put(request: PutRequest): Promise<PutAnswer>
}

/** One step of a small upload: its answer, or the error its own request would have raised. */
export type StepOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown }

/** A small local file's direct upload in one call: the engine builds both bodies and reads every answer. */
export interface SmallUploadRequest {
  path: string
  /** For the user's messages. */
  name: string
  /** The status the caller expects the file to have; a file that differs fails as changed. */
  expected: LocalFileStatus | null
  /** The init request's body without the checksum (the call fills it from its own hash). */
  initBody: Record<string, unknown>
  /** The finalize request's body without the upload id (the call fills it from init's answer). */
  finalizeBody: Record<string, unknown>
  /** The content type the bytes go up with. */
  contentType: string
  /** A sync badge for the file once finalize answered a success; the answer then carries the status after it. */
  badge?: string
  signal: AbortSignal
}

/** A file's own status as read after its badge was set (the badge moves its change time). */
export interface BadgedFileStatus extends LocalFileStatus {
  isFile?: boolean
  isDirectory?: boolean
  isSymlink?: boolean
  mtimeNs?: string
  ctimeNs?: string
  ino?: string | number
}

/** The file as the call hashed it, with what a sync record keeps of its status. */
export interface HashedFileStatus extends LocalFileStatus {
  hash: string
  mtimeNs?: string
  ctimeNs?: string
  ino?: string
}

/**
 * Each step is there only when the one before let the upload go on: init
 * after a file hashed as expected, the PUT after the plain direct answer the
 * call may follow (a `url` it may send to), finalize after a PUT storage took.
 */
export interface SmallUploadAnswer {
  /** A failure here names whether the file changed (while hashed, or from what was expected). */
  file: StepOutcome<HashedFileStatus> | { ok: false; error: unknown; changed: boolean }
  init?: StepOutcome<ServiceAnswer<Record<string, unknown>>>
  put?: StepOutcome<PutAnswer>
  finalize?: StepOutcome<ServiceAnswer<Record<string, unknown>>>
  /** Only when a badge was asked and finalize answered a success: a failed badge is not a failed upload. */
  badge?: StepOutcome<BadgedFileStatus>
}

export interface UploadHost {
  /** Paths of the service's upload requests. */
  paths: { init: string; finalize: string; single: string }
  /** Both reject with HttpError, HttpNetworkError or RequestCancelledError. */
  serviceRequest<T = unknown>(url: string, options?: ServiceRequestOptions): Promise<ServiceAnswer<T>>
  transferRequest<T = unknown>(options: TransferRequestOptions): Promise<TransferAnswer<T>>
  /** One byte range of a local file (the core's read_file_chunk). */
  readFileChunk(path: string, offset: number, size: number): Promise<Uint8Array>
  /** Lower-case SHA-256 of a local file (the core's compute_file_checksum). */
  computeFileChecksum(path: string): Promise<string>
  /**
   * The hash and the status of a local file in one call: the status it had
   * from the first byte hashed to the last (a file that changed meanwhile fails).
   */
  checksumWithStatus?(path: string): Promise<LocalFileStatus & { hash: string }>
  /** The whole file through the shell's file access (the last way to read one). */
  readWholeFile(path: string): Promise<Uint8Array>
  /** Size and modification time of a local file. */
  statFile(path: string): Promise<LocalFileStatus>
  /** The byte step to object storage; without one, the pieces go through transferRequest. */
  transport?: ByteTransport
  /**
   * A small local file's hash, init, PUT and finalize in one call, when the
   * host can make them off the page. It rejects only when the call could not
   * be made at all; every step's own failure is in its answer.
   */
  sendSmall?(request: SmallUploadRequest): Promise<SmallUploadAnswer>
  /** Sets a file's sync badge, then gives its status; rejects when either cannot be done. */
  badgeWithStatus?(path: string, badge: string): Promise<BadgedFileStatus>
}

let current: UploadHost | null = null

export function setUploadHost(host: UploadHost | null): void {
  current = host
}

export function uploadHost(): UploadHost {
  if (!current) throw new Error('The upload engine has no host installed')
  return current
}
