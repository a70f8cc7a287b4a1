// Names of the temporary files downloads are written to, beside their target.
// A folder entry's name holds at most 255 bytes (not characters), and the
// service accepts any name up to that: the temporary name keeps its prefix and
// suffix whole and shortens the file's own name, at a character's edge, so it
// never grows past the limit, whatever the script the name is written in.

export const NAME_MAX_BYTES = 255

const encoder = new TextEncoder()

function utf8Length(text: string): number {
  return encoder.encode(text).length
}

/** The longest start of `name` that fits in `bytes` UTF-8 bytes, never cutting a character in two. */
export function cutToBytes(name: string, bytes: number): string {
  if (utf8Length(name) <= bytes) return name
  let out = ''
  let used = 0
  for (const ch of name) {
    const size = utf8Length(ch)
    if (used + size > bytes) break
    out += ch
    used += size
  }
  return out
}

/** prefix + (the name, shortened as needed) + suffix, within NAME_MAX_BYTES. */
export function temporaryName(prefix: string, name: string, suffix: string): string {
  return prefix + cutToBytes(name, NAME_MAX_BYTES - utf8Length(prefix) - utf8Length(suffix)) + suffix
}
