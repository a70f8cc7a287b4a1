import { readFileSync } from 'node:fs'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { canonicalText, hmacSha256Hex, makeNonce, sha256Hex, signedBody, signedPath, signRequest } from './signing'
import { hmacSha256Bytes, sha256Bytes, toHex } from './sha256'
import { repoPath } from '../testing/paths'

interface Vector {
  name: string
  client: string
  method: string
  url: string
  body: string
  timestamp: string
  nonce: string
  path: string
  canonical: string
  signature: string
}

const golden = JSON.parse(
  readFileSync(repoPath('testdata/signing-vectors.json'), 'utf8'),
) as { key: string; vectors: Vector[] }
const webVectors = golden.vectors.filter((v) => v.client === 'web')

const realCrypto = globalThis.crypto
// A page without WebCrypto: the built-in digest and HMAC must give the same answers.
const withoutSubtle = { getRandomValues: realCrypto.getRandomValues.bind(realCrypto) }

afterEach(() => vi.unstubAllGlobals())

describe.each([
  ['WebCrypto', () => {}],
  ['the built-in fallback', () => vi.stubGlobal('crypto', withoutSubtle)],
])('signing with %s', (_label, setUp) => {
  it.each(webVectors.map((v) => [v.name, v] as const))('matches the golden vector: %s', async (_name, v) => {
    setUp()
    expect(signedPath(v.url)).toBe(v.path)
    expect(await canonicalText(v.method, v.url, v.body, v.timestamp, v.nonce)).toBe(v.canonical)
    const headers = await signRequest(v.method, v.url, v.body, { key: golden.key, timestamp: v.timestamp, nonce: v.nonce })
    expect(headers).toEqual({
      'X-QX-Client': 'desktop',
      'X-QX-Timestamp': v.timestamp,
      'X-QX-Nonce': v.nonce,
      'X-QX-Signature': v.signature,
    })
  })
})

const hex = (s: string) => Uint8Array.from(s.match(/../g)!.map((b) => parseInt(b, 16)))
const utf8 = (s: string) => new TextEncoder().encode(s)

describe('built-in SHA-256 and HMAC', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq', '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    ['a'.repeat(1_000_000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
    // 55, 56 and 64 bytes: the padding edges around one block.
    ['a'.repeat(55), '9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318'],
    ['a'.repeat(56), 'b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a'],
    ['a'.repeat(64), 'ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb'],
  ])('SHA-256 of %#', (message, digest) => {
    expect(toHex(sha256Bytes(utf8(message)))).toBe(digest)
  })

  // RFC 4231 test cases 1–4, 6 and 7 (case 5 is a truncated output).
  it.each([
    ['0b'.repeat(20), utf8('Hi There'), 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7'],
    ['4a656665', utf8('what do ya want for nothing?'), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    ['aa'.repeat(20), hex('dd'.repeat(50)), '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe'],
    ['0102030405060708090a0b0c0d0e0f10111213141516171819', hex('cd'.repeat(50)), '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b'],
    ['aa'.repeat(131), utf8('Test Using Larger Than Block-Size Key - Hash Key First'), '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54'],
    [
      'aa'.repeat(131),
      utf8('This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.'),
      '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2',
    ],
  ])('RFC 4231 HMAC-SHA256 case %#', (key, data, mac) => {
    expect(toHex(hmacSha256Bytes(hex(key), data))).toBe(mac)
  })

  it('gives the same answers as WebCrypto for a text key and UTF-8 text', async () => {
    const key = 'zw_hmc_station_r5t8j3n6d1y4u7e'
    const text = 'POST\n/api/client/v1/drive/folders\nüñí ☀'
    const viaWebCrypto = [await sha256Hex(text), await hmacSha256Hex(key, text)]
    vi.stubGlobal('crypto', withoutSubtle)
    expect([await sha256Hex(text), await hmacSha256Hex(key, text)]).toEqual(viaWebCrypto)
  })
})

describe('what is signed', () => {
  it.each([
    ['/api/client/v1/drive/entries?page=2', '/api/client/v1/drive/entries'],
    ['https://files.example.com/base/api/client/v1/user', '/api/client/v1/user'],
    ['/proxy/api/v1/legacy', '/api/v1/legacy'],
    ['//api/client/v1/settings', '/api/client/v1/settings'],
    ['drive/entries', '/drive/entries'],
    ['/api/client/v1/drive/entries/', '/api/client/v1/drive/entries/'],
  ])('the path of %s is %s', (url, path) => {
    expect(signedPath(url)).toBe(path)
  })

  const circular: Record<string, unknown> = {}
  circular.self = circular
  const form = new FormData()
  form.append('file', 'x')

  it.each([
    ['GET', { a: 1 }, ''],
    ['HEAD', 'text', ''],
    ['POST', undefined, ''],
    ['POST', {}, ''],
    ['PUT', [], ''],
    ['POST', '{}', ''],
    ['POST', 'plain text', 'plain text'],
    ['POST', { ids: [1, 2], name: 'é' }, '{"ids":[1,2],"name":"é"}'],
    ['POST', form, ''],
    ['POST', circular, ''],
  ])('a %s body %# is signed as %j', (method, body, text) => {
    expect(signedBody(method, body)).toBe(text)
  })

  it('a query given separately signs the same as one written in the URL', async () => {
    const opts = { key: 'k', timestamp: '1', nonce: 'n' }
    const inUrl = await signRequest('GET', '/api/client/v1/drive/entries?page=2', undefined, opts)
    const separate = await signRequest('GET', '/api/client/v1/drive/entries', undefined, opts)
    expect(inUrl).toEqual(separate)
  })
})

describe('makeNonce', () => {
  it('is 32 hex digits of a UUID followed by the time in hex', () => {
    const nonce = makeNonce(0x19b76daa800)
    expect(nonce).toMatch(/^[0-9a-f]{32}19b76daa800$/)
    expect(makeNonce()).not.toBe(makeNonce())
  })

  it('falls back to base-36 texts around the time without a UUID generator', () => {
    vi.stubGlobal('crypto', withoutSubtle)
    const nonce = makeNonce(36 ** 5)
    expect(nonce).toMatch(/^[0-9a-z]{10}100000[0-9a-z]{10}$/)
  })
})
