import { describe, expect, it } from 'vitest'
import {
  detectProvider,
  isBlockedLink,
  isDaemonLink,
  linkDisplayName,
  normaliseLink,
  readCapabilities,
  routeLinks,
  splitPieces,
  takeCompletePieces,
  targetAddresses,
  type ImportLink,
} from './links'

describe('normaliseLink', () => {
  it.each([
    ['example.com/file.zip', 'https://example.com/file.zip', true],
    ['  http://example.com/a b  ', 'http://example.com/a%20b', true],
    ['HTTPS://Example.com', 'https://example.com/', true],
    ['@some.name', 'https://www.instagram.com/some.name/', true],
    ['@plainname', 'https://www.instagram.com/plainname/', true],
    // an at-sign with a slash is not a profile; without a scheme or a dot it is no address
    ['@name/reel', '@name/reel', false],
    ['/var/file.mp4', '/var/file.mp4', false],
    ['ftp://example.com/file', 'ftp://example.com/file', false],
    ['http://localhost:8080/file', 'http://localhost:8080/file', false],
    ['localhost', 'localhost', false],
    ['https://', 'https://', false],
    ['   ', '', false],
    ['javascript:alert(1).x', 'javascript:alert(1).x', false],
  ])('%j → %j (valid: %s)', (text, url, valid) => {
    expect(normaliseLink(text)).toEqual({ url, valid })
  })
})

describe('splitting a paste', () => {
  it('splits at runs of spaces, tabs, new lines and commas', () => {
    expect(splitPieces('a.com, b.com\n\tc.com,,  ,d.com')).toEqual(['a.com', 'b.com', 'c.com', 'd.com'])
    expect(splitPieces(' \n, ')).toEqual([])
  })

  it.each([
    ['a.com', null],
    ['a.com b.c', { complete: 'a.com', rest: 'b.c' }],
    ['a.com, b.com,', { complete: 'a.com, b.com', rest: '' }],
    ['a.com\nb', { complete: 'a.com', rest: 'b' }],
  ])('while typing %j', (input, expected) => {
    expect(takeCompletePieces(input)).toEqual(expected)
  })
})

describe('routing by host', () => {
  const builtIn = readCapabilities({})
  const service = readCapabilities({ vesper_available: true, vesper_hosts: ['media.test', 7, null, 'CLIPS.example'] })

  it('reads the capabilities with their defaults', () => {
    expect(builtIn).toEqual({ vesperAvailable: true, vesperHosts: [] })
    expect(readCapabilities(null)).toEqual({ vesperAvailable: true, vesperHosts: [] })
    expect(service.vesperHosts).toEqual(['media.test', 'CLIPS.example'])
    expect(readCapabilities({ vesper_available: false }).vesperAvailable).toBe(false)
  })

  it.each([
    // the built-in hosts decide while the service names none
    ['https://www.youtube.com/watch?v=1', builtIn, true],
    ['https://youtu.be/abc', builtIn, true],
    ['https://cdn.example.com/movie.mp4', builtIn, false],
    ['https://www.dropbox.com/s/file', builtIn, false],
    // a list of the service's replaces them, compared without case
    ['https://www.youtube.com/watch?v=1', service, false],
    ['https://cdn.media.test/x', service, true],
    ['https://www.clips.example/v/1', service, true],
    // the host decides, not the path
    ['https://files.example.com/youtube.com/v.mp4', builtIn, false],
    ['not an address', builtIn, false],
  ])('%s goes to the daemon: %s', (url, caps, daemon) => {
    expect(isDaemonLink(url, caps)).toBe(daemon)
  })

  it('blocks daemon links only where the service has no daemon support but names hosts', () => {
    const blocking = readCapabilities({ vesper_available: false, vesper_hosts: ['media.test'] })
    expect(isBlockedLink('https://media.test/v/1', blocking)).toBe(true)
    expect(isBlockedLink('https://direct.example.com/f.zip', blocking)).toBe(false)
    // no hosts named: the built-in list routes, nothing is blocked
    expect(isBlockedLink('https://www.youtube.com/watch?v=1', readCapabilities({ vesper_available: false }))).toBe(false)
    expect(isBlockedLink('https://media.test/v/1', service)).toBe(false)
  })

  it('splits the start into daemon and service links, each in order', () => {
    const urls = ['https://a.media.test/1', 'https://x.example.com/2', 'https://b.media.test/3', 'https://y.example.com/4']
    expect(routeLinks(urls, service)).toEqual({
      daemon: ['https://a.media.test/1', 'https://b.media.test/3'],
      service: ['https://x.example.com/2', 'https://y.example.com/4'],
    })
  })
})

describe('provider detection', () => {
  it.each([
    [null, 'instagram', 'expired', { provider: 'instagram', status: 'expired' }],
    [null, 'instagram', null, { provider: 'instagram', status: 'missing' }],
    [null, 'instagram', 'weird', { provider: 'instagram', status: 'missing' }],
    ['Instagram profiles like this one require a connected account.', null, null, { provider: 'instagram', status: 'missing' }],
    ['Your connected Instagram account has expired.', null, null, { provider: 'instagram', status: 'expired' }],
    ['Connect an account in Web Imports settings', undefined, undefined, { provider: 'instagram', status: 'missing' }],
    ['The link answered 404.', null, null, { provider: null, status: null }],
    [null, null, null, { provider: null, status: null }],
  ])('%j %j %j', (message, provider, status, expected) => {
    expect(detectProvider(message, provider, status)).toEqual(expected)
  })
})

describe('derived texts of the list', () => {
  const link = (over: Partial<ImportLink>): ImportLink => ({
    id: 'link-1', raw: 'x', url: 'https://x.example.com/', status: 'inspecting', result: null, error: null,
    replacement: null, requiresAuthProvider: null, authStatus: null, ...over,
  })

  it('targets every link not known to be invalid, else a valid input text', () => {
    const links = [
      link({ url: 'https://a.example.com/1', status: 'verified' }),
      link({ url: 'https://b.example.com/2', status: 'invalid' }),
      link({ url: 'https://c.example.com/3', status: 'inspecting' }),
    ]
    expect(targetAddresses(links, 'ignored.example.com')).toEqual(['https://a.example.com/1', 'https://c.example.com/3'])
    expect(targetAddresses([], ' d.example.com/f ')).toEqual(['https://d.example.com/f'])
    expect(targetAddresses([], 'nothing')).toEqual([])
  })

  it.each([
    [{ status: 'verified', result: { title: 'Clip' }, url: 'https://www.v.example.com/a' }, 'Clip'],
    [{ status: 'inspecting', result: null, url: 'https://www.v.example.com/a/b' }, 'v.example.com/a/b'],
    [{ status: 'invalid', result: null, url: 'https://v.example.com/' }, 'v.example.com'],
    [{ status: 'invalid', result: null, url: '/etc/passwd', raw: '/etc/passwd' }, '/etc/passwd'],
  ] as const)('names %j as %j', (over, name) => {
    expect(linkDisplayName(link(over as Partial<ImportLink>))).toBe(name)
  })
})
