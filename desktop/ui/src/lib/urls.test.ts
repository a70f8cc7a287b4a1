import { describe, expect, it } from 'vitest'
import { isForeignUrl, mediaUrlFor, normalizeBaseUrl, shareUrlFor } from './urls'

describe('normalizeBaseUrl', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['localhost:8000', 'http://localhost:8000'],
    ['192.168.1.5:8080/api', 'http://192.168.1.5:8080'],
    ['files.local/api/client/v1/', 'http://files.local'],
    ['drive.example.com/api/v2', 'https://drive.example.com'],
    ['https://drive.example.com///', 'https://drive.example.com'],
    ['  https://drive.example.com/api/client/v1  ', 'https://drive.example.com'],
    ['https://drive.example.com/apidocs', 'https://drive.example.com/apidocs'],
    ['https://drive.example.com/api/users', 'https://drive.example.com/api/users'],
    ['https://drive.example.com/sub/api/v1/x', 'https://drive.example.com/sub'],
    ['10.0.2.2:8787', 'http://10.0.2.2:8787'],
    ['10.1.2.3', 'http://10.1.2.3'],
    ['dev.test:3000/api', 'http://dev.test:3000'],
    ['0.0.0.0', 'http://0.0.0.0'],
    ['192.168.1.5.example.com', 'https://192.168.1.5.example.com'],
    ['example.local.evil.com', 'https://example.local.evil.com'],
    ['http://127.0.0.1:8787/', 'http://127.0.0.1:8787'],
  ])('%j → %j', (input, output) => {
    expect(normalizeBaseUrl(input)).toBe(output)
  })
})

describe('isForeignUrl (credentials only to the service)', () => {
  const suffixes = ['.amazonaws.com', '.r2.cloudflarestorage.com']
  const base = 'https://drive.example.com'
  it.each([
    ['/api/client/v1/user', false],
    ['drive/entries', false],
    ['ftp://drive.example.com/api/x', false],
    ['https://drive.example.com/api/client/v1/user', false],
    ['https://DRIVE.example.com/other', false],
    ['https://bucket.s3.eu-west-1.amazonaws.com/api/object', true],
    ['https://acct.r2.cloudflarestorage.com/obj', true],
    ['https://files.s3-eu.example.net/obj', true],
    ['https://img.cdn.example.net/a.png', true],
    ['https://cdn.example.net/a.png', true],
    ['https://other.example.org/api/client/v1/user', false],
    ['https://other.example.org/download/file', true],
    ['http://localhost:9000/blob', false],
    ['http://127.0.0.1:9000/blob', false],
    ['http://127.0.0.2:8788/objects/abc', true],
    ['https://[bad', false],
  ])('%s → %s', (url, foreign) => {
    expect(isForeignUrl(url, base, suffixes)).toBe(foreign)
  })

  it('with a base URL that is not absolute only storage hosts are foreign', () => {
    expect(isForeignUrl('https://other.example.org/file', '', suffixes)).toBe(false)
    expect(isForeignUrl('https://x.amazonaws.com/file', '', suffixes)).toBe(true)
  })
})

describe('share and media links', () => {
  const origin = 'https://drive.example.com'
  it.each([
    [shareUrlFor, '', ''],
    [shareUrlFor, null, ''],
    [shareUrlFor, 'https://elsewhere.example/s/x', 'https://elsewhere.example/s/x'],
    [shareUrlFor, '/request/abc', 'https://drive.example.com/request/abc'],
    [shareUrlFor, 'Xy12', 'https://drive.example.com/s/Xy12'],
    [mediaUrlFor, '', ''],
    [mediaUrlFor, 'blob:korvantis://localhost/1', 'blob:korvantis://localhost/1'],
    [mediaUrlFor, 'data:image/png;base64,AA', 'data:image/png;base64,AA'],
    [mediaUrlFor, '//avatars/a.png?v=2', 'https://drive.example.com/avatars/a.png?v=2'],
    [mediaUrlFor, 'http://x.example/a.png', 'http://x.example/a.png'],
  ])('%o(%j) → %j', (fn, value, url) => {
    expect(fn(origin, value)).toBe(url)
  })
})
