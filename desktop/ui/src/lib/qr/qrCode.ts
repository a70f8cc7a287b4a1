// A small QR code encoder (model 2) for share links: byte mode, error
// correction level L, versions 1 to 10, always mask pattern 0. Share
// addresses are short, so the larger versions and the mask evaluation of a
// general encoder are not needed; a fixed mask keeps the output stable for
// the same text.

/** Data codewords of level L, by version (index 0 is version 1). */
const DATA_CODEWORDS = [19, 34, 55, 80, 108, 136, 156, 194, 232, 274]
/** Error-correction codewords per block at level L. */
const EC_PER_BLOCK = [7, 10, 15, 20, 26, 18, 20, 24, 30, 18]
/** Blocks at level L; the data codewords are split as evenly as possible, the longer blocks last. */
const BLOCKS = [1, 1, 1, 1, 1, 2, 2, 2, 2, 4]
const ALIGNMENT_CENTRES: number[][] = [
  [],
  [6, 18],
  [6, 22],
  [6, 26],
  [6, 30],
  [6, 34],
  [6, 22, 38],
  [6, 24, 42],
  [6, 26, 46],
  [6, 28, 50],
]
/** Format information of level L with mask 0, first bit the most significant. */
const FORMAT_BITS = 0b111011111000100
export const MAX_VERSION = 10
const MODE_BYTE = 0b0100

export interface QrMatrix {
  version: number
  size: number
  /** modules[row][column], true for dark. */
  modules: boolean[][]
}

class BitBuffer {
  readonly bits: number[] = []
  put(value: number, length: number) {
    for (let i = length - 1; i >= 0; i--) this.bits.push((value >>> i) & 1)
  }
}

// ---- Reed-Solomon over GF(256), polynomial x^8 + x^4 + x^3 + x^2 + 1 ----------

const EXP = new Uint8Array(512)
const LOG = new Uint8Array(256)
{
  let x = 1
  for (let i = 0; i < 255; i++) {
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if (x & 0x100) x ^= 0x11d
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255]
}

function gfMul(a: number, b: number): number {
  return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]]
}

/** The generator polynomial of the given degree, highest coefficient (1) dropped. */
function generator(degree: number): number[] {
  let poly = [1]
  for (let i = 0; i < degree; i++) {
    const next = new Array<number>(poly.length + 1).fill(0)
    for (let j = 0; j < poly.length; j++) {
      next[j] ^= poly[j]
      next[j + 1] ^= gfMul(poly[j], EXP[i])
    }
    poly = next
  }
  return poly.slice(1)
}

export function reedSolomon(data: readonly number[], degree: number): number[] {
  const gen = generator(degree)
  const rem = new Array<number>(degree).fill(0)
  for (const byte of data) {
    const factor = byte ^ rem[0]
    rem.shift()
    rem.push(0)
    for (let i = 0; i < degree; i++) rem[i] ^= gfMul(gen[i], factor)
  }
  return rem
}

// ---- codewords -----------------------------------------------------------------

/** The smallest version whose capacity holds the bytes, or 0 when none does. */
export function versionFor(byteLength: number): number {
  for (let v = 1; v <= MAX_VERSION; v++) {
    const countBits = v < 10 ? 8 : 16
    if (4 + countBits + 8 * byteLength <= DATA_CODEWORDS[v - 1] * 8) return v
  }
  return 0
}

/** The data codewords of a version: mode, count, data, terminator and pad bytes. */
export function dataCodewords(bytes: Uint8Array, version: number): number[] {
  const capacityBits = DATA_CODEWORDS[version - 1] * 8
  const buffer = new BitBuffer()
  buffer.put(MODE_BYTE, 4)
  buffer.put(bytes.length, version < 10 ? 8 : 16)
  for (const b of bytes) buffer.put(b, 8)
  buffer.put(0, Math.min(4, capacityBits - buffer.bits.length))
  buffer.put(0, (8 - (buffer.bits.length % 8)) % 8)
  const out: number[] = []
  for (let i = 0; i < buffer.bits.length; i += 8) {
    let byte = 0
    for (let j = 0; j < 8; j++) byte = (byte << 1) | buffer.bits[i + j]
    out.push(byte)
  }
  for (let pad = 0xec; out.length < DATA_CODEWORDS[version - 1]; pad ^= 0xec ^ 0x11) out.push(pad)
  return out
}

/** Data and error-correction codewords, split into blocks and interleaved. */
export function interleavedCodewords(data: readonly number[], version: number): number[] {
  const blocks = BLOCKS[version - 1]
  const ecLength = EC_PER_BLOCK[version - 1]
  const shortLength = Math.floor(data.length / blocks)
  const longBlocks = data.length % blocks
  const dataBlocks: number[][] = []
  let at = 0
  for (let b = 0; b < blocks; b++) {
    const length = shortLength + (b >= blocks - longBlocks ? 1 : 0)
    dataBlocks.push(data.slice(at, at + length))
    at += length
  }
  const ecBlocks = dataBlocks.map((block) => reedSolomon(block, ecLength))
  const out: number[] = []
  for (let i = 0; i <= shortLength; i++) for (const block of dataBlocks) if (i < block.length) out.push(block[i])
  for (let i = 0; i < ecLength; i++) for (const block of ecBlocks) out.push(block[i])
  return out
}

// ---- the symbol ----------------------------------------------------------------

function versionBits(version: number): number {
  let rem = version
  for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25)
  return (version << 12) | rem
}

class Symbol {
  readonly size: number
  readonly modules: boolean[][]
  readonly reserved: boolean[][]

  constructor(readonly version: number) {
    this.size = 17 + 4 * version
    this.modules = Array.from({ length: this.size }, () => new Array<boolean>(this.size).fill(false))
    this.reserved = Array.from({ length: this.size }, () => new Array<boolean>(this.size).fill(false))
  }

  fixed(row: number, col: number, dark: boolean) {
    this.modules[row][col] = dark
    this.reserved[row][col] = true
  }

  drawFunctionPatterns() {
    const n = this.size
    for (let i = 0; i < n; i++) {
      this.fixed(6, i, i % 2 === 0)
      this.fixed(i, 6, i % 2 === 0)
    }
    this.finder(3, 3)
    this.finder(3, n - 4)
    this.finder(n - 4, 3)
    const centres = ALIGNMENT_CENTRES[this.version - 1]
    const last = centres.length - 1
    for (let i = 0; i < centres.length; i++) {
      for (let j = 0; j < centres.length; j++) {
        // Skip the three that would sit on the finders.
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue
        this.alignment(centres[i], centres[j])
      }
    }
    this.formatBits()
    if (this.version >= 7) {
      const bits = versionBits(this.version)
      for (let i = 0; i < 18; i++) {
        const dark = ((bits >>> i) & 1) === 1
        const a = n - 11 + (i % 3)
        const b = Math.floor(i / 3)
        this.fixed(b, a, dark)
        this.fixed(a, b, dark)
      }
    }
  }

  finder(row: number, col: number) {
    for (let dr = -4; dr <= 4; dr++) {
      for (let dc = -4; dc <= 4; dc++) {
        const r = row + dr
        const c = col + dc
        if (r < 0 || r >= this.size || c < 0 || c >= this.size) continue
        const ring = Math.max(Math.abs(dr), Math.abs(dc))
        this.fixed(r, c, ring !== 2 && ring !== 4)
      }
    }
  }

  alignment(row: number, col: number) {
    for (let dr = -2; dr <= 2; dr++) {
      for (let dc = -2; dc <= 2; dc++) this.fixed(row + dr, col + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1)
    }
  }

  /** Both copies of the format information, and the dark module. */
  formatBits() {
    const n = this.size
    // Bit i counts from the last (least significant) bit of the 15.
    const bit = (i: number) => ((FORMAT_BITS >>> i) & 1) === 1
    for (let i = 0; i <= 5; i++) this.fixed(i, 8, bit(i))
    this.fixed(7, 8, bit(6))
    this.fixed(8, 8, bit(7))
    this.fixed(8, 7, bit(8))
    for (let i = 9; i < 15; i++) this.fixed(8, 14 - i, bit(i))
    for (let i = 0; i < 8; i++) this.fixed(8, n - 1 - i, bit(i))
    for (let i = 8; i < 15; i++) this.fixed(n - 15 + i, 8, bit(i))
    this.fixed(4 * this.version + 9, 8, true)
  }

  /** The codewords in the two-column zigzag from the bottom right, with mask 0 applied. */
  placeData(codewords: readonly number[]) {
    const n = this.size
    const total = codewords.length * 8
    let i = 0
    for (let right = n - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5
      const upward = ((right + 1) & 2) === 0
      for (let step = 0; step < n; step++) {
        const row = upward ? n - 1 - step : step
        for (let j = 0; j < 2; j++) {
          const col = right - j
          if (this.reserved[row][col]) continue
          let dark = false
          if (i < total) dark = ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) === 1
          i++
          this.modules[row][col] = (row + col) % 2 === 0 ? !dark : dark
        }
      }
    }
  }
}

/** The module matrix of the text's QR code; throws when the text is too long for version 10. */
export function qrMatrix(text: string): QrMatrix {
  const bytes = new TextEncoder().encode(text)
  const version = versionFor(bytes.length)
  if (version === 0) throw new Error(`text of ${bytes.length} bytes exceeds the capacity of version ${MAX_VERSION}`)
  const symbol = new Symbol(version)
  symbol.drawFunctionPatterns()
  symbol.placeData(interleavedCodewords(dataCodewords(bytes, version), version))
  return { version, size: symbol.size, modules: symbol.modules }
}

const round = (value: number, decimals: number) => {
  const f = 10 ** decimals
  return Math.round(value * f) / f
}

/**
 * The SVG markup of the text's QR code, drawn in `size` pixels with a quiet
 * zone of two modules; empty text when no code can be made. The markup is
 * built from numbers and constants only, never from the text itself.
 */
export function qrCodeSvg(text: string, size = 160): string {
  try {
    const { size: modules, modules: dark } = qrMatrix(text)
    const px = round(size, 2)
    const unit = round(size / (modules + 4), 2)
    const rects: string[] = []
    for (let row = 0; row < modules; row++) {
      for (let col = 0; col < modules; col++) {
        if (!dark[row][col]) continue
        rects.push(`<rect x="${round((col + 2) * unit, 1)}" y="${round((row + 2) * unit, 1)}" width="${unit}" height="${unit}" fill="#0f172a"/>`)
      }
    }
    return (
      `<svg xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 ${px} ${px}" shape-rendering="crispEdges">` +
      `<rect width="${px}" height="${px}" rx="8" fill="#ffffff"/>` +
      rects.join('') +
      '</svg>'
    )
  } catch (error) {
    console.error('QR Code generation fallback error:', error instanceof Error ? error.message : String(error))
    return ''
  }
}
