// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { cutToBytes, NAME_MAX_BYTES, temporaryName } from './temporaryName'

const bytes = (s: string) => new TextEncoder().encode(s).length

// Names the service accepts: up to 255 bytes, in scripts of 1 to 4 bytes a character.
const NAMES: Array<[string, string]> = [
  ['short', 'report.pdf'],
  ['255 ASCII bytes', 'a'.repeat(251) + '.bin'],
  ['254 bytes of two-byte letters', 'ä'.repeat(127)],
  ['255 bytes of CJK', '漢'.repeat(85)],
  ['252 bytes of emoji', '😀'.repeat(63)],
  ['mixed scripts at 255 bytes', 'Ü'.repeat(100) + '字'.repeat(18) + 'x'],
]

describe('temporary download names', () => {
  it.each(NAMES)('%s: keeps prefix and suffix, fits in 255 bytes, cuts only between characters', (_, name) => {
    expect(bytes(name)).toBeLessThanOrEqual(NAME_MAX_BYTES)
    for (const [prefix, suffix] of [['.', '.k3j9x0aa.korvantis-download'], ['.korvantis_tmp_ab12cd34-', '']]) {
      const tmp = temporaryName(prefix, name, suffix)
      expect(bytes(tmp)).toBeLessThanOrEqual(NAME_MAX_BYTES)
      expect(tmp.startsWith(prefix) && tmp.endsWith(suffix)).toBe(true)
      const kept = tmp.slice(prefix.length, tmp.length - suffix.length)
      expect(name.startsWith(kept)).toBe(true)
      // Never half a character: the kept part encodes back to itself.
      expect(new TextDecoder().decode(new TextEncoder().encode(kept))).toBe(kept)
    }
  })

  it('leaves a name that fits as it is', () => {
    expect(temporaryName('.', 'a.txt', '.x.korvantis-download')).toBe('.a.txt.x.korvantis-download')
    expect(cutToBytes('😀😀', 7)).toBe('😀')
  })
})
