// What an analytics event may never carry: an access token, a password, a
// PIN, a cookie, or the request headers that hold them. Applied to every
// event just before it leaves the page, whatever produced it (the shell's
// error handlers, automatic capture, the crash report).

const REDACTED = '[redacted]'
const SECRET_KEY = /^(authorization|cookie|set-cookie|x-qx-.*)$|password|(^|[_\-.])(pass|pin|pin_confirmation)($|[_\-.])|secret|access_?token|auth_?token|^token$/i
const BEARER = /\b(Bearer)\s+[^\s"',;]+/gi
const MAX_DEPTH = 12

function scrubText(text: string, secrets: readonly string[]): string {
  let out = text.replace(BEARER, `$1 ${REDACTED}`)
  for (const s of secrets) if (s && s.length >= 6 && out.includes(s)) out = out.split(s).join(REDACTED)
  return out
}

function scrubValue(value: unknown, secrets: readonly string[], depth: number): unknown {
  if (typeof value === 'string') return scrubText(value, secrets)
  if (!value || typeof value !== 'object' || depth > MAX_DEPTH) return value
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, secrets, depth + 1))
  // Dates and other class instances (the event's own time) pass as they are.
  const proto = Object.getPrototypeOf(value)
  if (proto !== Object.prototype && proto !== null) return value
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = SECRET_KEY.test(k) ? REDACTED : scrubValue(v, secrets, depth + 1)
  }
  return out
}

/**
 * The event with every secret blanked: values under secret-looking names,
 * bearer credentials in any text, and each of the given secrets (the session's
 * token) wherever it appears. The analytics project token of the event itself
 * (`properties.token`) is not a secret and stays.
 */
export function scrubAnalyticsEvent<T extends { properties?: Record<string, unknown> }>(event: T, secrets: readonly string[]): T {
  const projectToken = event.properties?.token
  const scrubbed = scrubValue(event, secrets, 0) as T
  if (projectToken !== undefined && scrubbed.properties) scrubbed.properties.token = projectToken
  return scrubbed
}
