// Maintenance and reachability signals raised by the service client's
// answers and read by the maintenance store.

export interface MaintenanceSignal {
  active: boolean
  unreachable?: boolean
  message?: string | null
  retryAfter?: number | null
}

type Listener = (signal: MaintenanceSignal) => void

const listeners: Listener[] = []

export function onMaintenanceSignal(listener: Listener): () => void {
  listeners.push(listener)
  return () => {
    const at = listeners.indexOf(listener)
    if (at >= 0) listeners.splice(at, 1)
  }
}

export function emitMaintenanceSignal(signal: MaintenanceSignal): void {
  for (const listener of [...listeners]) {
    try {
      listener(signal)
    } catch (error) {
      console.error('Error in maintenance listener:', error)
    }
  }
}

export function headerValue(headers: unknown, name: string): string | undefined {
  if (!headers || typeof headers !== 'object') return undefined
  const h = headers as { get?: (n: string) => unknown } & Record<string, unknown>
  if (typeof h.get === 'function') {
    const v = h.get(name)
    if (v !== undefined && v !== null && v !== false) return String(v)
  }
  const wanted = name.toLowerCase()
  for (const [k, v] of Object.entries(h)) {
    if (k.toLowerCase() === wanted && v !== undefined && v !== null) return String(v)
  }
  return undefined
}

/** A whole number of seconds from a header or body value; null when it is not one. */
export function parseRetryAfter(value: unknown): number | null {
  if (value === undefined || value === null) return null
  const n = parseInt(String(value), 10)
  return Number.isFinite(n) ? n : null
}

/** The retry time of a 503: the Retry-After header, else the body's retry_after. */
export function retryAfterOf(headers: unknown, body: unknown): number | null {
  const header = headerValue(headers, 'Retry-After')
  if (header !== undefined) return parseRetryAfter(header)
  if (body && typeof body === 'object' && 'retry_after' in body) return parseRetryAfter((body as { retry_after: unknown }).retry_after)
  return null
}

/** The announcement of a 503: the body's message, or a short text body. */
export function maintenanceMessageOf(body: unknown): string | null {
  if (body && typeof body === 'object' && !Array.isArray(body) && 'message' in body) {
    const m = (body as { message: unknown }).message
    return m === undefined || m === null ? null : String(m)
  }
  if (typeof body === 'string' && body.length < 500) return body
  return null
}

export interface AnswerOutcome {
  /** An HTTP status, or null when no answer came. */
  status: number | null
  cancelled?: boolean
  headers?: unknown
  body?: unknown
  signedIn: boolean
}

/** The signal an answer raises, or null when it raises none. */
export function signalFor(outcome: AnswerOutcome): MaintenanceSignal | null {
  if (outcome.cancelled) return null
  if (outcome.status === null) return outcome.signedIn ? { active: false, unreachable: true } : null
  if (outcome.status === 503) {
    return { active: true, message: maintenanceMessageOf(outcome.body), retryAfter: retryAfterOf(outcome.headers, outcome.body) }
  }
  return { active: false }
}
