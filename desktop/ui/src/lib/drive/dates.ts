// Building a date formatter costs far more than using one; a grid of a
// thousand cards shares one per language.
const formatters = new Map<string, Intl.DateTimeFormat>()

/** "Jan 5"-style dates in the given language. */
export function shortDate(lang: string): Intl.DateTimeFormat {
  let f = formatters.get(lang)
  if (!f) formatters.set(lang, (f = new Intl.DateTimeFormat(lang, { month: 'short', day: 'numeric' })))
  return f
}
