import { describe, expect, it } from 'vitest'
import { createCurrentGuard, isPageAnswer, mediaSource, neighbours, previewKind, previewText, steppableFiles, TEXT_LIMIT, type PreviewFile } from './quickLook'

const f = (over: Partial<PreviewFile> & { name?: string }): PreviewFile => ({ id: 1, name: 'x', ...over })

describe('kinds', () => {
  it.each([
    [{ name: 'a.JPG' }, 'picture'],
    [{ name: 'x', type: 'image' }, 'picture'],
    [{ name: 'scan', mime: 'image/heif' }, 'picture'],
    [{ name: 'clip.ogg' }, 'video'], // video is tested before audio
    [{ name: 'song.aiff' }, 'audio'],
    [{ name: 'song', type: 'audio' }, 'audio'],
    [{ name: 'report', mime: 'application/pdf' }, 'pdf'],
    [{ name: 'r.pdf', extension: 'PDF' }, 'pdf'],
    [{ name: 'server.log' }, 'text'],
    [{ name: 'page.html', mime: 'text/html' }, 'text'],
    [{ name: 'archive.zip' }, 'other'],
    [{ name: 'noextension' }, 'other'],
    // the entry's extension wins over the name
    [{ name: 'photo.txt', extension: 'png' }, 'picture'],
  ] as const)('%o is %s', (over, kind) => expect(previewKind(f(over))).toBe(kind))
})

describe('media source', () => {
  const video = f({ name: 'v.mp4', hash: 'h1', stream_url: 'https://cdn.example/v.m3u8', preview_url: 'https://svc/p' })
  it.each([
    ['a decoded picture comes first', f({ name: 'a.heic', hash: 'h', preview_url: 'p' }), { decodedUrl: 'blob:x' }, 'blob:x'],
    ['a ready video streams', video, { transcodeStatus: 'ready' }, 'https://cdn.example/v.m3u8'],
    ['a vault video never streams', { ...video, is_vault: true }, { transcodeStatus: 'ready' }, '/api/client/v1/drive/entries/h1/preview?stream=1'],
    ['a pending video uses the preview path', video, { transcodeStatus: 'pending' }, '/api/client/v1/drive/entries/h1/preview?stream=1'],
    ['without a hash the id is the reference', f({ id: 7, name: 'v.mp4' }), {}, '/api/client/v1/drive/entries/7/preview?stream=1'],
    ['a picture uses its preview URL', f({ name: 'a.png', hash: 'h', preview_url: 'https://svc/p' }), {}, 'https://svc/p'],
    ['a failed preview URL falls back to the path', f({ name: 'a.png', hash: 'h', preview_url: 'https://svc/p' }), { failedUrls: new Set(['https://svc/p']) }, '/api/client/v1/drive/entries/h/preview'],
  ])('%s', (_n, file, opts, want) => expect(mediaSource(file, opts)).toBe(want))
})

describe('stepping', () => {
  const files = [f({ id: 1 }), f({ id: '2' }), f({ id: 3 })]
  it.each([
    [1, 0, null, '2'],
    [2, 1, 1, 3],
    [3, 2, '2', null],
    [99, -1, null, null], // not in the list: no position, no steps
  ] as const)('file %s sits at %i', (id, position, previous, next) => {
    const n = neighbours(f({ id }), files)
    expect(n.position).toBe(position)
    expect(n.previous?.id ?? null).toBe(previous)
    expect(n.next?.id ?? null).toBe(next)
  })

  it('steps only through previewable files, but keeps the opened one', () => {
    const list = [f({ id: 1, name: 'a.png' }), f({ id: 2, name: 'b.zip' }), f({ id: 3, name: 'c.txt' }), f({ id: 4, name: 'd.bin' })]
    expect(steppableFiles(list, list[1]).map((x) => x.id)).toEqual([1, 2, 3])
  })
})

describe('text previews', () => {
  const bytes = (s: string) => new TextEncoder().encode(s)
  it('pretty-prints JSON with two spaces, but not a cut one', () => {
    expect(previewText(bytes('{"a":[1,2]}'), 'application/json; charset=utf-8', false)).toEqual({ text: '{\n  "a": [\n    1,\n    2\n  ]\n}', truncated: false })
    expect(previewText(bytes('{"a":[1,'), 'application/json', true)).toEqual({ text: '{"a":[1,', truncated: true })
    expect(previewText(bytes('not json'), 'application/json', false).text).toBe('not json')
  })

  it('cuts at 120,000 characters, counting characters and not bytes', () => {
    const long = previewText(bytes('x'.repeat(200_000)), 'text/plain', false)
    expect([long.text.length, long.truncated]).toEqual([TEXT_LIMIT, true])
    // 3-byte characters: 360,000 bytes still hold 120,000 of them
    const wide = previewText(bytes('€'.repeat(120_000)), 'text/plain', true)
    expect([wide.text.length, wide.text.endsWith('€'), wide.truncated]).toEqual([TEXT_LIMIT, true, true])
    expect(previewText(bytes('short'), 'text/plain', false)).toEqual({ text: 'short', truncated: false })
  })

  it('refuses pages and JSON as media', () => {
    expect(['text/html; charset=utf-8', 'application/json', 'application/xhtml+xml'].map(isPageAnswer)).toEqual([true, true, true])
    expect(['application/pdf', 'image/heic', ''].map(isPageAnswer)).toEqual([false, false, false])
  })
})

it('a guard ticket stays current only until the next load', () => {
  const guard = createCurrentGuard()
  const first = guard.next()
  expect(first()).toBe(true)
  const second = guard.next()
  expect([first(), second()]).toEqual([false, true])
  guard.invalidate()
  expect(second()).toBe(false)
})
