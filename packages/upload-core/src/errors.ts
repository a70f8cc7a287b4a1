// The three errors every transfer raises, how a cancellation is recognised,
// and the readable message of a failed answer (JSON, object-storage XML or an
// HTML error page).

export class HttpError extends Error {
  readonly status: number
  readonly data: unknown
  constructor(status: number, data: unknown, message?: string) {
    super(message ?? (serverMessage(data) || `Request failed with status ${status}`))
    this.name = 'HttpError'
    this.status = status
    this.data = data
  }
}

export class HttpNetworkError extends Error {
  readonly code = 'ERR_NETWORK'
  constructor(message?: string) {
    super(message || 'Network Error')
    this.name = 'HttpNetworkError'
  }
}

export class RequestCancelledError extends Error {
  constructor(message?: string) {
    super(message || 'Request cancelled')
    this.name = 'RequestCancelledError'
  }
}

export const TRANSFER_CANCELLED = 'Transfer cancelled'

function nameOf(error: unknown): string {
  return error && typeof error === 'object' && 'name' in error ? String((error as { name: unknown }).name) : ''
}

function messageOf(error: unknown): string {
  return error && typeof error === 'object' && 'message' in error ? String((error as { message: unknown }).message) : ''
}

export function isCancellation(error: unknown): boolean {
  if (error instanceof RequestCancelledError) return true
  const name = nameOf(error)
  if (name === 'AbortError' || name === 'CanceledError') return true
  if (error && typeof error === 'object' && (error as { code?: unknown }).code === 'ERR_CANCELED') return true
  if (error && typeof error === 'object' && (error as { __CANCEL__?: unknown }).__CANCEL__ === true) return true
  const message = messageOf(error)
  return message === 'Request cancelled' || message === TRANSFER_CANCELLED
}

const ENTITIES: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&apos;': "'" }

function decodeEntities(text: string): string {
  return text.replace(/&(?:amp|lt|gt|quot|#39|apos);/g, (m) => ENTITIES[m] ?? m)
}

function firstElement(text: string, tag: string): string | null {
  const match = new RegExp(`<${tag}(?:\\s[^>]*)?>([\\s\\S]*?)</${tag}\\s*>`, 'i').exec(text)
  if (!match) return null
  const value = decodeEntities(match[1]!.trim())
  return value === '' ? null : value
}

const letters = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, '')

function markupMessage(raw: string): string | null {
  if (!raw.includes('<') && !raw.includes('>')) return null
  const text = raw.trim()
  const lower = text.toLowerCase()
  if (lower.startsWith('<?xml') || lower.startsWith('<error') || /<error[\s>]/.test(lower)) {
    const message = firstElement(text, 'Message')
    const code = firstElement(text, 'Code')
    if (message && code) {
      const m = letters(message)
      const c = letters(code)
      return m.includes(c) || c.includes(m) ? message : `${code}: ${message}`
    }
    return message ?? code
  }
  if (lower.startsWith('<!doctype html') || lower.startsWith('<html') || /<html[\s>]/.test(lower)) {
    const title = firstElement(text, 'title')
    const h1 = firstElement(text, 'h1')
    if (title && !title.toLowerCase().includes('error')) return title
    return h1 ?? title
  }
  return null
}

function bodyText(data: unknown): string | null {
  if (typeof data === 'string') return data
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
    try {
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
      return new TextDecoder().decode(bytes.subarray(0, 64 * 1024))
    } catch {
      return null
    }
  }
  return null
}

/** The message a failed answer's body carries, or "" when it carries none. */
export function serverMessage(data: unknown): string {
  if (data && typeof data === 'object' && !ArrayBuffer.isView(data) && !(data instanceof ArrayBuffer)) {
    const message = (data as { message?: unknown }).message
    return typeof message === 'string' && message !== '' ? message : ''
  }
  const text = bodyText(data)
  if (text === null || text === '') return ''
  // A JSON answer that arrived as bytes or text (downloads ask for bytes).
  if (/^\s*\{/.test(text)) {
    try {
      return serverMessage(JSON.parse(text))
    } catch {
      // not JSON after all
    }
  }
  return markupMessage(text) ?? text
}

export function errorMessage(error: unknown): string {
  if (error instanceof HttpError) return serverMessage(error.data) || error.message
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message)
  return String(error)
}

/** Turns any failure of a request into one of the three error types. */
export function toTransferError(error: unknown, cancelMessage?: string): Error {
  if (error instanceof HttpError || error instanceof HttpNetworkError || error instanceof RequestCancelledError) return error
  if (isCancellation(error)) return new RequestCancelledError(cancelMessage)
  const response = error && typeof error === 'object' ? (error as { response?: { status?: number; data?: unknown } }).response : undefined
  if (response && typeof response.status === 'number') return new HttpError(response.status, response.data)
  return new HttpNetworkError(messageOf(error) || undefined)
}
