// Secrets never reach a log line, an error report or the console: failed
// requests keep their status and message, but their bearer, signature
// headers, cookies and any password in the body are blanked.

const SECRET_HEADER = /^(authorization|cookie|set-cookie|x-qx-.*)$/i
const SECRET_FIELD = /pass(word)?|pin|token|secret|code/i
const REDACTED = '[redacted]'

function redactHeaders(headers: unknown): void {
  if (!headers || typeof headers !== 'object') return
  const h = headers as Record<string, unknown> & { set?: (n: string, v: string) => void }
  for (const name of Object.keys(h)) {
    if (!SECRET_HEADER.test(name)) continue
    if (typeof h.set === 'function') h.set(name, REDACTED)
    else h[name] = REDACTED
  }
}

export function redactFields(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redactFields)
  if (!value || typeof value !== 'object') return value
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = SECRET_FIELD.test(k) ? REDACTED : redactFields(v)
  }
  return out
}

function redactBody(data: unknown): unknown {
  if (typeof data === 'string') {
    try {
      return JSON.stringify(redactFields(JSON.parse(data)))
    } catch {
      return data.length > 0 ? REDACTED : data
    }
  }
  if (data && typeof data === 'object' && !(typeof FormData !== 'undefined' && data instanceof FormData)) return redactFields(data)
  return data
}

interface ErrorLike {
  config?: { headers?: unknown; data?: unknown }
  request?: unknown
  response?: { config?: { headers?: unknown; data?: unknown } }
}

/** Blanks the secrets a failed request carries, in place. */
export function scrubAxiosError(error: unknown): void {
  if (!error || typeof error !== 'object') return
  const e = error as ErrorLike
  for (const config of [e.config, e.response?.config]) {
    if (!config) continue
    redactHeaders(config.headers)
    if ('data' in config) config.data = redactBody(config.data)
  }
  // The transport's own request object holds the raw header text: keep it
  // reachable but out of what loggers print.
  if ('request' in e) {
    try {
      Object.defineProperty(e, 'request', { value: e.request, enumerable: false, configurable: true, writable: true })
    } catch {
      // a frozen error keeps its request
    }
  }
}

/** A one-line description of a failure that is safe to log. */
export function describeError(error: unknown): string {
  if (typeof error === 'string') return error
  const e = error as { message?: unknown; code?: unknown; response?: { status?: unknown }; config?: { method?: unknown; url?: unknown } } | null
  if (!e || typeof e !== 'object') return String(error)
  const parts: string[] = []
  if (e.response && typeof e.response.status === 'number') parts.push(`status ${e.response.status}`)
  if (e.config && typeof e.config.url === 'string') {
    parts.push(`${String(e.config.method ?? 'get').toUpperCase()} ${e.config.url.split('?')[0]}`)
  }
  if (typeof e.message === 'string' && e.message) parts.push(e.message)
  else if (typeof e.code === 'string') parts.push(e.code)
  return parts.join(' ') || 'unknown error'
}
