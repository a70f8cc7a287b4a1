// Random texts for ids, nonces and sign-in states. The base-36 fallback is
// only reached without a UUID generator; it still draws from the system's
// random source when the page has one.

function randomFraction(): number {
  const c = globalThis.crypto
  if (c && typeof c.getRandomValues === 'function') {
    const buf = new Uint32Array(1)
    c.getRandomValues(buf)
    return buf[0] / 0x100000000
  }
  return Math.random()
}

/** About ten base-36 digits. */
export function randomBase36(): string {
  return randomFraction().toString(36).slice(2, 12).padEnd(10, '0')
}

/** A random version-4 UUID in lower case, or null without a generator. */
export function randomUuid(): string | null {
  try {
    const c = globalThis.crypto
    if (c && typeof c.randomUUID === 'function') return c.randomUUID().toLowerCase()
  } catch {
    // fall through to the caller's fallback
  }
  return null
}
