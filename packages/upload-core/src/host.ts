// What the engine needs from the program around it: the service client, a
// raw HTTP client for object storage, the core's file commands and the
// shell's file access. The web UI installs its own at start; tests install
// doubles or the same pieces pointed at a local service.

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
  /** The whole file through the shell's file access (the last way to read one). */
  readWholeFile(path: string): Promise<Uint8Array>
  /** Size and modification time of a local file. */
  statFile(path: string): Promise<LocalFileStatus>
}

let current: UploadHost | null = null

export function setUploadHost(host: UploadHost | null): void {
  current = host
}

export function uploadHost(): UploadHost {
  if (!current) throw new Error('The upload engine has no host installed')
  return current
}
