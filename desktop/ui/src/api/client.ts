// The service client: every request to the client interface goes through it
// and is signed; requests to object storage and other hosts go out untouched.

import axios, { AxiosError, AxiosHeaders, type AxiosInstance, type InternalAxiosRequestConfig } from 'axios'
import { desktopConfig } from '../core/config'
import { detectSystemLocale } from '../i18n'
import { emitMaintenanceSignal, signalFor } from '../lib/maintenanceSignal'
import { scrubAxiosError } from '../lib/scrub'
import { isMultipart, signRequest } from '../lib/signing'
import { safeStorage, STORAGE_KEYS } from '../lib/storage'
import { isForeignUrl as isForeignFor, mediaUrlFor, normalizeBaseUrl, shareUrlFor } from '../lib/urls'

export { ENDPOINTS, withParams } from './endpoints'
export { normalizeBaseUrl } from '../lib/urls'
export { makeNonce, sha256Hex, hmacSha256Hex } from '../lib/signing'
export { safeStorage } from '../lib/storage'
export { onMaintenanceSignal, emitMaintenanceSignal, type MaintenanceSignal } from '../lib/maintenanceSignal'

/** The service's site URL as configured. */
export function siteUrl(): string {
  return desktopConfig().siteUrl
}

function computeBaseUrl(): string {
  const site = siteUrl()
  return normalizeBaseUrl(site) || site
}

// Fixed for the life of the page, as the client's base URL is.
let baseUrl = computeBaseUrl()

export function clientBaseUrl(): string {
  return baseUrl
}

export function apiOrigin(): string {
  return normalizeBaseUrl(baseUrl)
}

export function isForeignUrl(url: string): boolean {
  return isForeignFor(url, baseUrl, desktopConfig().objectStorage.hostSuffixes)
}

export function shareUrl(value: string | null | undefined): string {
  return shareUrlFor(apiOrigin(), value)
}

export function mediaUrl(value: string | null | undefined): string {
  return mediaUrlFor(apiOrigin(), value)
}

export function signRequestHeaders(method: string | undefined, url: string, body: unknown) {
  return signRequest(method, url, body, { key: desktopConfig().signingKey })
}

const NO_BEARER = ['/api/client/v1/login', '/api/client/v1/register', '/api/client/v1/social/exchange']

/** The bearer token a request to `url` carries, if any. */
function bearerFor(url: string): string | null {
  const token = safeStorage.getItem(STORAGE_KEYS.token)
  return token && !NO_BEARER.some((p) => url.includes(p)) ? `Bearer ${token}` : null
}

function defaultHeaders(): Record<string, string> {
  return { Accept: 'application/json', 'Content-Type': 'application/json', 'Accept-Language': detectSystemLocale() }
}

/** The full address of a path of the client interface, as the client joins it to its base. */
export function serviceUrl(path: string): string {
  if (/^https?:\/\//i.test(path)) return path
  return `${baseUrl.replace(/\/+$/, '')}/${path.replace(/^\/+/, '')}`
}

/**
 * The headers this client gives a request to `url` before its signature (the
 * bearer token included), for a request the core sends and signs instead.
 */
export function serviceHeaders(url: string): Record<string, string> {
  const headers = defaultHeaders()
  const bearer = bearerFor(url)
  if (bearer) headers.Authorization = bearer
  return headers
}

function requestUrl(config: InternalAxiosRequestConfig): string {
  return config.url ?? ''
}

function isJsonBody(data: unknown): boolean {
  if (data === undefined || data === null || typeof data === 'string' || isMultipart(data)) return false
  if (typeof Blob !== 'undefined' && data instanceof Blob) return false
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return false
  if (typeof URLSearchParams !== 'undefined' && data instanceof URLSearchParams) return false
  return typeof data === 'object'
}

export async function prepareRequest(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
  const url = requestUrl(config)
  if (isForeignUrl(url)) return config
  try {
    const headers = AxiosHeaders.from(config.headers)
    config.headers = headers
    const bearer = bearerFor(url)
    if (bearer) headers.set('Authorization', bearer)
    const method = (config.method ?? 'get').toUpperCase()
    if (isMultipart(config.data) || method === 'GET') headers.delete('Content-Type')
    // Serialise here so that the signed text is exactly the text that is sent.
    if (isJsonBody(config.data)) {
      try {
        config.data = JSON.stringify(config.data)
      } catch {
        // left for the HTTP layer; the body is then signed as empty
      }
    }
    const signature = await signRequestHeaders(method, url, config.data)
    for (const [name, value] of Object.entries(signature)) headers.set(name, value)
  } catch (error) {
    console.error('Failed to sign desktop client request:', error instanceof Error ? error.message : String(error))
  }
  return config
}

function raiseSignal(url: string, outcome: Parameters<typeof signalFor>[0]): void {
  if (isForeignUrl(url)) return
  const signal = signalFor(outcome)
  if (signal) emitMaintenanceSignal(signal)
}

function signedIn(): boolean {
  return !!safeStorage.getItem(STORAGE_KEYS.token)
}

/** An answer of the service that came another way than this client (the core sent the request): heard as the client's own. */
export function noteServiceAnswer(url: string, outcome: { status: number | null; cancelled?: boolean; headers?: unknown; body?: unknown }): void {
  raiseSignal(url, { ...outcome, signedIn: signedIn() })
}

export function createServiceClient(): AxiosInstance {
  const instance = axios.create({ baseURL: baseUrl || undefined, headers: defaultHeaders() })
  instance.interceptors.request.use(prepareRequest)
  instance.interceptors.response.use(
    (response) => {
      raiseSignal(requestUrl(response.config), { status: response.status, signedIn: signedIn() })
      return response
    },
    (error: unknown) => {
      if (error instanceof AxiosError || axios.isAxiosError(error)) {
        const e = error as AxiosError
        const url = e.config ? requestUrl(e.config as InternalAxiosRequestConfig) : ''
        raiseSignal(url, {
          status: e.response ? e.response.status : null,
          cancelled: e.code === AxiosError.ERR_CANCELED || axios.isCancel(e),
          headers: e.response?.headers,
          body: e.response?.data,
          signedIn: signedIn(),
        })
        scrubAxiosError(e)
      }
      return Promise.reject(error)
    },
  )
  return instance
}

export let api: AxiosInstance = createServiceClient()

/** Rebuilds the client from the configuration (tests point it at a service they started). */
export function resetServiceClient(): AxiosInstance {
  baseUrl = computeBaseUrl()
  api = createServiceClient()
  return api
}

