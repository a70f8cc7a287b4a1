// The short "how long ago" text of the sync views.

const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

/** `time`: milliseconds or a date text; empty for none or an unreadable one. */
export function relativeTime(time: number | string | null | undefined, now = Date.now(), locale?: string): string {
  if (time === null || time === undefined || time === '' || time === 0) return ''
  const at = typeof time === 'number' ? time : Date.parse(time)
  if (!Number.isFinite(at)) return ''
  const age = Math.max(0, now - at)
  if (age < MINUTE) return 'just now'
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`
  if (age < 30 * DAY) return `${Math.floor(age / DAY)}d ago`
  return new Date(at).toLocaleDateString(locale)
}
