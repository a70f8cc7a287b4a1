// The short "how long ago" text of the views. English has the
// product's own short forms; other languages get their own wording from the
// platform's relative-time formatter rather than English mixed in.

const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

function localWords(locale: string, amount: number, unit: 'second' | 'minute' | 'hour' | 'day'): string | null {
  try {
    return new Intl.RelativeTimeFormat(locale, { numeric: 'auto', style: 'short' }).format(-amount, unit)
  } catch {
    return null
  }
}

/** `time`: milliseconds or a date text; empty for none or an unreadable one. */
export function relativeTime(time: number | string | null | undefined, now = Date.now(), locale?: string): string {
  if (time === null || time === undefined || time === '' || time === 0) return ''
  const at = typeof time === 'number' ? time : Date.parse(time)
  if (!Number.isFinite(at)) return ''
  const age = Math.max(0, now - at)
  if (age >= 30 * DAY) return new Date(at).toLocaleDateString(locale)
  const [amount, unit] =
    age < MINUTE ? [0, 'second' as const] : age < HOUR ? [Math.floor(age / MINUTE), 'minute' as const] : age < DAY ? [Math.floor(age / HOUR), 'hour' as const] : [Math.floor(age / DAY), 'day' as const]
  const english = !locale || locale.toLowerCase().startsWith('en')
  const local = english ? null : localWords(locale, amount, unit)
  if (local) return local
  if (unit === 'second') return 'just now'
  return `${amount}${unit[0]} ago`
}
