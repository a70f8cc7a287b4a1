import jsQR from 'jsqr'
import QRCode from 'qrcode'
import { describe, expect, it, vi } from 'vitest'
import { dataCodewords, interleavedCodewords, qrCodeSvg, qrMatrix, reedSolomon, versionFor } from './qrCode'

// Byte capacity of level L per version, 1 to 10.
const BYTE_LIMITS = [17, 32, 53, 78, 106, 134, 154, 192, 230, 271]

/** A text of exactly n UTF-8 bytes, mixing multi-byte characters in. */
function textOfBytes(n: number): string {
  let s = 'https://drive.example/s/'
  while (new TextEncoder().encode(s).length < n - 3) s += s.length % 5 === 0 ? 'é' : String.fromCharCode(97 + (s.length % 26))
  while (new TextEncoder().encode(s).length < n) s += 'x'
  return s.slice(0, n)
}

/** The reference library's matrix, forced to byte mode, level L, mask 0 and the given version. */
function reference(text: string, version: number): boolean[][] {
  const bytes = new TextEncoder().encode(text)
  const qr = QRCode.create([{ data: bytes, mode: 'byte' }], { errorCorrectionLevel: 'L', maskPattern: 0, version })
  const n = qr.modules.size
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.modules.get(r, c) === 1))
}

/** Renders a matrix with a 4-module quiet zone into RGBA pixels and decodes it. */
function decode(modules: boolean[][], scale = 4): string | null {
  const quiet = 4
  const n = modules.length
  const width = (n + 2 * quiet) * scale
  const pixels = new Uint8ClampedArray(width * width * 4).fill(255)
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!modules[r][c]) continue
      for (let y = 0; y < scale; y++) {
        for (let x = 0; x < scale; x++) {
          const at = (((r + quiet) * scale + y) * width + (c + quiet) * scale + x) * 4
          pixels[at] = pixels[at + 1] = pixels[at + 2] = 0
        }
      }
    }
  }
  return jsQR(pixels, width, width, { inversionAttempts: 'dontInvert' })?.data ?? null
}

describe('qrCodeSvg encoder', () => {
  it('picks the smallest version: each byte limit fits, one byte more needs the next version', () => {
    BYTE_LIMITS.forEach((limit, i) => {
      expect(versionFor(limit)).toBe(i + 1)
      expect(versionFor(limit + 1)).toBe(i + 2 > 10 ? 0 : i + 2)
    })
  })

  it('matches the reference encoder module for module, and decodes back, at every version limit', () => {
    BYTE_LIMITS.forEach((limit, i) => {
      const version = i + 1
      for (const n of [limit, Math.max(1, limit - (version * 7) % 13)]) {
        const text = textOfBytes(n)
        const ours = qrMatrix(text)
        expect(ours.version).toBe(version)
        expect(ours.size).toBe(17 + 4 * version)
        expect(ours.modules, `version ${version}, ${n} bytes`).toEqual(reference(text, version))
        expect(decode(ours.modules), `version ${version}, ${n} bytes`).toBe(text)
      }
    })
  })

  it('builds the codewords stage by stage as the standard does', () => {
    // "01234567" in byte mode, version 1: mode, count, the bytes, terminator, pads.
    const data = dataCodewords(new TextEncoder().encode('01234567'), 1)
    expect(data.slice(0, 10)).toEqual([0x40, 0x83, 0x03, 0x13, 0x23, 0x33, 0x43, 0x53, 0x63, 0x70])
    expect(data.slice(10)).toEqual([0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec])
    // The worked example of the standard's annex (version 1-M data, 10 EC codewords).
    const annex = [0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11]
    expect(reedSolomon(annex, 10)).toEqual([0xa5, 0x24, 0xd4, 0xc1, 0xed, 0x36, 0xc7, 0x87, 0x2c, 0x55])
    // Version 10 at L has two blocks of 68 and two of 69: the longer ones give the last data codeword.
    const v10 = Array.from({ length: 274 }, (_, i) => i % 256)
    const woven = interleavedCodewords(v10, 10)
    expect(woven).toHaveLength(274 + 4 * 18)
    expect(woven.slice(0, 4)).toEqual([0, 68, 136, 205])
    // Codeword 67 of each block, then the 69th of the two long blocks only.
    expect(woven.slice(268, 274)).toEqual([67, 135, 203, 272 % 256, 204, 273 % 256])
  })

  it('a public address of 100 bytes gives a 37 × 37 code; a text beyond version 10 gives no code', () => {
    expect(qrMatrix(textOfBytes(100)).size).toBe(37)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(qrCodeSvg(textOfBytes(272))).toBe('')
    expect(error.mock.calls[0][0]).toBe('QR Code generation fallback error:')
    error.mockRestore()
  })

  it('draws the SVG: view box, rounded white card, quiet zone of two modules, one square per dark module', () => {
    const text = 'https://drive.example/s/AbC123'
    const { size, modules } = qrMatrix(text)
    const svg = qrCodeSvg(text, 144)
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml')
    const root = doc.documentElement
    expect([root.getAttribute('width'), root.getAttribute('viewBox'), root.getAttribute('shape-rendering')]).toEqual(['144', '0 0 144 144', 'crispEdges'])
    const [card, ...squares] = [...doc.querySelectorAll('rect')]
    expect([card.getAttribute('width'), card.getAttribute('rx'), card.getAttribute('fill')]).toEqual(['144', '8', '#ffffff'])
    expect(squares).toHaveLength(modules.flat().filter(Boolean).length)
    const unit = Math.round((144 / (size + 4)) * 100) / 100
    expect(squares[0].getAttribute('width')).toBe(String(unit))
    expect(squares.every((s) => s.getAttribute('fill') === '#0f172a')).toBe(true)
    // The top-left finder's corner sits two modules in, rounded to one decimal.
    expect([squares[0].getAttribute('x'), squares[0].getAttribute('y')]).toEqual([String(Math.round(2 * unit * 10) / 10), String(Math.round(2 * unit * 10) / 10)])
    expect(qrCodeSvg(text)).toContain('viewBox="0 0 160 160"')
  })

  it('the drawn SVG itself decodes back to the text', async () => {
    // Rasterise the squares as drawn (rounded coordinates and all) at 2× and decode.
    const text = textOfBytes(106)
    const svg = qrCodeSvg(text, 144)
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml')
    const scale = 3
    const width = 144 * scale + 40
    const pixels = new Uint8ClampedArray(width * width * 4).fill(255)
    for (const rect of [...doc.querySelectorAll('rect')].slice(1)) {
      const x0 = Math.round((Number(rect.getAttribute('x')) + 0) * scale) + 20
      const y0 = Math.round(Number(rect.getAttribute('y')) * scale) + 20
      const w = Math.round(Number(rect.getAttribute('width')) * scale)
      for (let y = y0; y < y0 + w; y++) for (let x = x0; x < x0 + w; x++) pixels.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3)
    }
    expect(jsQR(pixels, width, width)?.data).toBe(text)
  })
})
