import { describe, expect, it } from 'vitest'
import { contentTypeFor } from './contentTypes'
import { errorMessage, HttpError, HttpNetworkError, isCancellation, RequestCancelledError, serverMessage, toTransferError } from './errors'

describe('messages of failed answers', () => {
  it.each([
    ['S3 code and message that differ', '<?xml version="1.0"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>', 'NoSuchKey: The specified key does not exist.'],
    ['S3 code contained in the message', '<Error><Code>SlowDown</Code><Message>Slow down</Message></Error>', 'Slow down'],
    ['XML entities', '<Error><Message>a &lt;b&gt; &amp; &quot;c&quot;</Message></Error>', 'a <b> & "c"'],
    ['HTML title', '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head></html>', '502 Bad Gateway'],
    ['HTML title "Error" gives the h1', '<html><head><title>Error</title></head><body><h1>Service Unavailable</h1></body></html>', 'Service Unavailable'],
    ['plain text', 'upstream timed out', 'upstream timed out'],
    ['JSON message', { message: 'Name taken' }, 'Name taken'],
    ['JSON as bytes', new TextEncoder().encode('{"message":"Quota exceeded"}'), 'Quota exceeded'],
  ])('%s', (_, body, expected) => {
    expect(serverMessage(body)).toBe(expected)
  })

  it('an empty message falls back to the status', () => {
    expect(new HttpError(422, { message: '' }).message).toBe('Request failed with status 422')
    expect(errorMessage(new HttpError(500, '<Error><Code>InternalError</Code></Error>'))).toBe('InternalError')
  })

  it('turns failures into the three types and recognises cancellation', () => {
    expect(toTransferError({ response: { status: 503, data: { message: 'Down' } } })).toMatchObject({ name: 'HttpError', status: 503, message: 'Down' })
    expect(toTransferError(new Error('socket hang up'))).toBeInstanceOf(HttpNetworkError)
    expect(new HttpNetworkError().message).toBe('Network Error')
    const cancelled = toTransferError(Object.assign(new Error('canceled'), { name: 'CanceledError', code: 'ERR_CANCELED' }))
    expect(cancelled).toBeInstanceOf(RequestCancelledError)
    for (const e of [new RequestCancelledError(), { name: 'AbortError' }, new Error('Transfer cancelled'), new Error('Request cancelled')]) expect(isCancellation(e)).toBe(true)
    expect(isCancellation(new Error('Network Error'))).toBe(false)
  })
})

describe('content types', () => {
  it.each([
    ['archive.TAR.GZ', 'application/gzip'],
    ['README', 'application/octet-stream'],
    ['clip.MOV', 'video/quicktime'],
    ['photo.heic', 'image/heic'],
    ['notes.unknown', 'application/octet-stream'],
  ])('%s', (name, type) => expect(contentTypeFor(name)).toBe(type))
})
