// The web UI's transfer requests: the signed service client for the service,
// a bare HTTP client for object storage (which never sees the service's
// credentials), and the host the upload engine runs on.

import axios, { type AxiosProgressEvent, type AxiosRequestConfig, type AxiosResponse } from 'axios'
import {
  composedSendSmall,
  HttpError,
  HttpNetworkError,
  isCancellation,
  RequestCancelledError,
  setUploadHost,
  toTransferError,
  uploadHost,
  type BadgedFileStatus,
  type ServiceAnswer,
  type ServiceRequestOptions,
  type TransferAnswer,
  type TransferRequestOptions,
  type UploadHost,
} from '@korvantis/upload-core'
import { api, ENDPOINTS, noteServiceAnswer, serviceHeaders, serviceUrl } from '../../api/client'
import { desktopConfig } from '../../core/config'
import { invoke, invokeBytes, isDesktopShell } from '../../core/bridge'
import { coreSendSmall, coreTransport } from './coreTransfer'
import { fs } from '../../native/facilities'
import { isStorageHost } from '../urls'

// No interceptors: nothing signs or authorises what goes through it.
const raw = axios.create()

function localStorageOrigin(): string {
  return desktopConfig().objectStorage.localOrigin ?? ''
}

/** Object storage or a content-delivery host, by its address. */
export function isObjectStorageUrl(url: string): boolean {
  if (!/^https?:\/\//i.test(url)) return false
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return false
  }
  const local = localStorageOrigin()
  if (local && parsed.origin === local.replace(/\/+$/, '')) return true
  return isStorageHost(parsed.hostname.toLowerCase(), desktopConfig().objectStorage.hostSuffixes)
}

function headerMap(response: AxiosResponse): Record<string, string> {
  const out: Record<string, string> = {}
  const headers = response.headers as Record<string, unknown> & { toJSON?: () => Record<string, unknown> }
  const plain = typeof headers.toJSON === 'function' ? headers.toJSON() : headers
  for (const [name, value] of Object.entries(plain ?? {})) if (value !== undefined && value !== null) out[name.toLowerCase()] = String(value)
  return out
}

export async function serviceRequest<T = unknown>(url: string, options: ServiceRequestOptions = {}): Promise<ServiceAnswer<T>> {
  const method = (options.method ?? 'GET').toUpperCase()
  const config: AxiosRequestConfig = { headers: options.headers, signal: options.signal }
  try {
    let response: AxiosResponse<T>
    if (method === 'POST') response = await api.post<T>(url, options.body, config)
    else if (method === 'GET') response = await api.get<T>(url, config)
    else if (method === 'PUT') response = await api.put<T>(url, options.body, config)
    else if (method === 'DELETE') response = await api.delete<T>(url, { ...config, data: options.body })
    else response = await api.request<T>({ ...config, url, method, data: options.body })
    return { status: response.status ?? 200, data: response.data }
  } catch (error) {
    throw toTransferError(error)
  }
}

export async function transferRequest<T = unknown>(options: TransferRequestOptions): Promise<TransferAnswer<T>> {
  const onUploadProgress = options.onUploadProgress
    ? (event: AxiosProgressEvent) => options.onUploadProgress!(event.loaded, event.total)
    : undefined
  try {
    let response: AxiosResponse<T>
    if (options.raw || isObjectStorageUrl(options.url)) {
      const headers: Record<string, string> = {}
      for (const [name, value] of Object.entries(options.headers ?? {})) {
        if (value !== '' && value !== undefined && value !== null && name.toLowerCase() !== 'content-type') headers[name] = value
      }
      // Without a progress callback the page's fetch sends the bytes, which
      // the web view does measurably faster than a request with upload events.
      if (!onUploadProgress && typeof globalThis.fetch === 'function') return await rawFetch<T>(options, headers)
      response = await raw.request<T>({
        url: options.url,
        method: options.method.toUpperCase() === 'PUT' ? 'PUT' : 'POST',
        data: options.body,
        headers,
        signal: options.signal,
        onUploadProgress,
        // The body's own type applies; axios would otherwise add its default.
        transformRequest: [(data: unknown) => data],
      })
    } else {
      response = await api.request<T>({
        url: options.url,
        method: options.method,
        data: options.body,
        headers: options.headers,
        signal: options.signal,
        onUploadProgress,
      })
    }
    return { status: response.status ?? 200, data: response.data, headers: headerMap(response) }
  } catch (error) {
    throw toTransferError(error)
  }
}

async function rawFetch<T>(options: TransferRequestOptions, headers: Record<string, string>): Promise<TransferAnswer<T>> {
  let response: Response
  try {
    response = await fetch(options.url, {
      method: options.method.toUpperCase() === 'PUT' ? 'PUT' : 'POST',
      body: options.body as BodyInit,
      headers,
      signal: options.signal,
      credentials: 'omit',
    })
  } catch (error) {
    if (isCancellation(error) || options.signal?.aborted) throw new RequestCancelledError()
    throw new HttpNetworkError(error instanceof Error ? error.message : undefined)
  }
  const text = await response.text().catch(() => '')
  let data: unknown = text
  try {
    data = text ? JSON.parse(text) : text
  } catch {
    // a text or XML body
  }
  if (!response.ok) throw new HttpError(response.status, data)
  const out: Record<string, string> = {}
  response.headers.forEach((value, name) => (out[name.toLowerCase()] = value))
  return { status: response.status, data: data as T, headers: out }
}

/** The engine's host in this program: the service client, object storage and the core's file commands. */
export const desktopUploadHost: UploadHost = {
  paths: { init: ENDPOINTS.DRIVE.UPLOAD_INIT, finalize: ENDPOINTS.DRIVE.UPLOAD_FINALIZE, single: ENDPOINTS.DRIVE.UPLOAD },
  serviceRequest,
  transferRequest,
  // The range comes through the app scheme's route as the answer's body: the
  // engine sends that ArrayBuffer on as it is.
  readFileChunk: (path, offset, size) => invokeBytes('read_file_chunk', { path, offset, size }),
  computeFileChecksum: (path) => invoke<string>('compute_file_checksum', { path }),
  checksumWithStatus: (path) => invoke<{ hash: string; size: number; mtime: number }>('compute_file_checksum', { path, withStatus: true }),
  readWholeFile: (path) => fs.readFile(path),
  async statFile(path) {
    const info = await fs.stat(path)
    if (!info.isFile) throw new Error('Not a file')
    return { size: info.size, mtime: info.mtime }
  },
  async badgeWithStatus(path, badge) {
    const status = await invoke<BadgedFileStatus | null>('set_file_sync_badge', { path, status: badge, withStatus: true })
    if (!status) throw new Error('The file is gone')
    return status
  },
}

// Parts and direct uploads of local files go from the core to object storage.
desktopUploadHost.transport = coreTransport(desktopUploadHost, isObjectStorageUrl)

// A small local file goes up in one call of the core, off the page's thread.
// Without the program (benchmarks in Node), the same steps are made of the
// installed host's own requests.
const sendSmallInCore = coreSendSmall(desktopUploadHost.paths, { url: serviceUrl, headers: serviceHeaders, note: noteServiceAnswer })
desktopUploadHost.sendSmall = (request) => (isDesktopShell() ? sendSmallInCore(request) : composedSendSmall(uploadHost())(request))

export function installUploadHost(): void {
  setUploadHost(desktopUploadHost)
}
