// Request signatures of the desktop client: an HMAC-SHA256 over the method,
// the path, the time, a nonce and the SHA-256 of the body, one per line.

import { hmacSha256Bytes, sha256Bytes, toHex } from './sha256'
import { randomBase36, randomUuid } from './random'

export interface SignatureHeaders {
  'X-QX-Client': string
  'X-QX-Timestamp': string
  'X-QX-Nonce': string
  'X-QX-Signature': string
}

const encoder = new TextEncoder()

function subtle(): SubtleCrypto | undefined {
  const s = globalThis.crypto?.subtle
  return s && typeof s.digest === 'function' ? s : undefined
}

export async function sha256Hex(text: string): Promise<string> {
  const data = encoder.encode(text)
  const s = subtle()
  if (s) {
    try {
      return toHex(new Uint8Array(await s.digest('SHA-256', data)))
    } catch {
      // use the built-in digest below
    }
  }
  return toHex(sha256Bytes(data))
}

// The signing key imported once: every request is signed with the same one.
let imported: { key: string; crypto: Promise<CryptoKey> } | null = null

function importedKey(s: SubtleCrypto, key: string, keyBytes: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  if (imported?.key !== key) {
    const crypto = s.importKey('raw', keyBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign'])
    imported = { key, crypto }
    // A refusal is not kept: the next request tries again.
    crypto.catch(() => {
      if (imported?.crypto === crypto) imported = null
    })
  }
  return imported.crypto
}

export async function hmacSha256Hex(key: string, text: string): Promise<string> {
  const keyBytes = encoder.encode(key)
  const data = encoder.encode(text)
  const s = subtle()
  if (s && typeof s.importKey === 'function' && typeof s.sign === 'function') {
    try {
      // WebCrypto refuses an empty HMAC key; the built-in code handles it.
      if (keyBytes.length > 0) {
        const k = await importedKey(s, key, keyBytes)
        return toHex(new Uint8Array(await s.sign('HMAC', k, data)))
      }
    } catch {
      // use the built-in HMAC below
    }
  }
  return toHex(hmacSha256Bytes(keyBytes, data))
}

export function makeNonce(now: number = Date.now()): string {
  const uuid = randomUuid()
  if (uuid) return uuid.replace(/-/g, '') + now.toString(16)
  return randomBase36() + now.toString(36) + randomBase36()
}

const API_PREFIX = '/api/client/v1/'
const LEGACY_PREFIX = '/api/v1/'

/** The PATH line: the URL's path without its query, from the API prefix on. */
export function signedPath(url: string): string {
  let path: string
  if (/^https?:\/\//i.test(url)) {
    try {
      path = new URL(url).pathname
    } catch {
      path = url.split('?')[0]
    }
  } else {
    path = url.split('?')[0]
  }
  const at = path.indexOf(API_PREFIX)
  if (at >= 0) path = path.slice(at)
  else {
    const legacy = path.indexOf(LEGACY_PREFIX)
    if (legacy >= 0) path = path.slice(legacy)
  }
  return '/' + path.replace(/^\/+/, '')
}

export function isMultipart(body: unknown): boolean {
  return typeof FormData !== 'undefined' && body instanceof FormData
}

/** The BODY line's input: exactly the text that goes on the wire. */
export function signedBody(method: string, body: unknown): string {
  if (method === 'GET' || method === 'HEAD' || body === undefined || body === null) return ''
  let text: string
  if (typeof body === 'string') text = body
  else if (isMultipart(body)) text = ''
  else {
    try {
      text = JSON.stringify(body) ?? ''
    } catch {
      text = ''
    }
  }
  return text === '{}' || text === '[]' ? '' : text
}

export interface SignOptions {
  key: string
  timestamp?: string
  nonce?: string
}

export async function canonicalText(method: string, url: string, body: unknown, timestamp: string, nonce: string): Promise<string> {
  const m = (method || 'GET').toUpperCase()
  return [m, signedPath(url), timestamp, nonce, await sha256Hex(signedBody(m, body))].join('\n')
}

export async function signRequest(method: string | undefined, url: string, body: unknown, options: SignOptions): Promise<SignatureHeaders> {
  const now = Date.now()
  const timestamp = options.timestamp ?? String(now)
  const nonce = options.nonce ?? makeNonce(now)
  const canonical = await canonicalText(method || 'GET', url, body, timestamp, nonce)
  return {
    'X-QX-Client': 'desktop',
    'X-QX-Timestamp': timestamp,
    'X-QX-Nonce': nonce,
    'X-QX-Signature': await hmacSha256Hex(options.key, canonical),
  }
}
