// "just now", "5m ago", "3h ago", "2d ago", then the date in the user's locale.
const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

export function relativeTime(time: number | null | undefined, now: number, locale?: string): string {
  if (time === null || time === undefined || !Number.isFinite(time) || time <= 0) return ''
  const elapsed = now - time
  if (elapsed < MINUTE) return 'just now'
  if (elapsed < HOUR) return `${Math.floor(elapsed / MINUTE)}m ago`
  if (elapsed < DAY) return `${Math.floor(elapsed / HOUR)}h ago`
  if (elapsed < 30 * DAY) return `${Math.floor(elapsed / DAY)}d ago`
  return new Date(time).toLocaleDateString(locale)
}
