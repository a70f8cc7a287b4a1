// The page's side of the core's transfers: each way a transfer can end reads
// as the page's own request would have ended, progress is asked for when
// followed and arrives by the transfer's id, and cancelling asks the core to stop that transfer.

import { RequestCancelledError, type PutRequest, type UploadHost } from '@korvantis/upload-core'
import { afterEach, describe, expect, it } from 'vitest'
import { emitLocal } from '../../core/bridge'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { coreSendSmall, coreTransport, type ServiceSide } from './coreTransfer'

let bridge: BridgeDouble | undefined
afterEach(() => bridge?.uninstall())

const host = { transferRequest: () => Promise.reject(new Error('the page sent it')) } as unknown as UploadHost
const transport = coreTransport(host, (url) => url.startsWith('https://bucket.s3.amazonaws.com/'))

function part(signal = new AbortController().signal, onProgress?: (sent: number) => void): PutRequest {
  return {
    url: 'https://bucket.s3.amazonaws.com/part?sig=1',
    headers: {},
    source: { localPath: '/home/u/a.bin', name: 'a.bin', size: 100 },
    start: 0,
    end: 100,
    body: null,
    expected: { size: 100, mtime: 5 },
    signal,
    onProgress,
  }
}

describe('the core transport', () => {
  it.each([
    ['storage answered', { status: 200, headers: { etag: '"e1"' } }, { resolves: { status: 200, headers: { etag: '"e1"' }, checked: true } }],
    ['the connection was lost', { failure: 'network', message: 'Recv failure: Connection reset by peer' }, { rejects: { name: 'HttpNetworkError' } }],
    ['the transfer was cancelled', { failure: 'cancelled', message: 'Transfer cancelled' }, { rejects: { name: 'RequestCancelledError' } }],
    ['the file changed', { failure: 'changed', message: 'the file was modified' }, { rejects: { message: '"a.bin" changed while it was being uploaded; upload it again.' } }],
    ['the file could not be read', { failure: 'read', message: 'Failed to read file chunk: Is a directory (os error 21)' }, { rejects: { message: 'Failed to read file chunk: Is a directory (os error 21)' } }],
    [
      'storage refused the part',
      { status: 403, body: '<?xml version="1.0"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>' },
      { rejects: { name: 'HttpError', status: 403, message: 'AccessDenied: Request has expired' } },
    ],
  ])('%s', async (_, answer, outcome) => {
    bridge = installBridgeDouble({ 'transfer.put': () => answer })
    const call = transport.put(part())
    if ('resolves' in outcome) await expect(call).resolves.toEqual(outcome.resolves)
    else await expect(call).rejects.toMatchObject(outcome.rejects)
    // Nobody follows this part: the core is not asked for its progress.
    expect(bridge.calls.find((c) => c.op === 'put')?.args).toMatchObject({ progress: false })
  })

  it('a call the core refuses fails with its reason and nothing is sent by the page', async () => {
    const refusal = 'Object storage cannot be reached at https://bucket.s3.amazonaws.com/part?sig=1: the header Authorization is not sent to object storage'
    bridge = installBridgeDouble({
      'transfer.put': () => {
        throw refusal
      },
    })
    await expect(transport.put(part())).rejects.toThrow(refusal)
  })

  it("progress arrives by the transfer's id, and an abort asks the core to stop that transfer", async () => {
    let finish: (answer: unknown) => void = () => {}
    bridge = installBridgeDouble({
      'transfer.put': (a) => {
        emitLocal('transfer-progress', { id: a.id, bytes: 40 })
        emitLocal('transfer-progress', { id: 'another-transfer', bytes: 99 })
        return new Promise((resolve) => (finish = resolve))
      },
      'transfer.cancel': () => {
        finish({ failure: 'cancelled', message: 'Transfer cancelled' })
        return null
      },
    })
    const controller = new AbortController()
    const seen: number[] = []
    const call = transport.put(part(controller.signal, (sent) => seen.push(sent)))
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(call).rejects.toBeInstanceOf(RequestCancelledError)
    expect(seen).toEqual([40])
    const put = bridge.calls.find((c) => c.op === 'put')!
    expect(bridge.calls.find((c) => c.op === 'cancel')?.args).toEqual({ id: put.args.id })
    expect(put.args).toMatchObject({ path: '/home/u/a.bin', offset: 0, size: 100, expected: { size: 100, mtime: 5 }, progress: true })
  })

  it('a file object, or an address outside object storage, is sent by the page', async () => {
    bridge = installBridgeDouble({})
    await expect(transport.put({ ...part(), url: 'https://uploads.example.com/x', body: new Uint8Array(100) })).rejects.toThrow('the page sent it')
    expect(transport.readsSource(new File(['x'], 'x.txt'))).toBe(false)
    expect(bridge.calls).toEqual([])
  })
})

describe("a small upload's one call", () => {
  const file = { hash: 'f'.repeat(64), size: 12, mtime: 5, mtimeNs: '5000000', ctimeNs: '6000000', ino: '77' }
  const direct = { status: 200, headers: {}, body: JSON.stringify({ method: 's3-direct', upload_id: 'u1', url: 'https://bucket.s3.amazonaws.com/o' }) }
  const request = (signal = new AbortController().signal) => ({
    path: '/home/u/a.txt',
    name: 'a.txt',
    expected: { size: 12, mtime: 5 },
    initBody: { filename: 'a.txt', size: 12 },
    finalizeBody: { parent_id: null },
    contentType: 'text/plain',
    signal,
  })
  function side(noted: unknown[]): ServiceSide {
    return {
      url: (path) => `http://127.0.0.1:8787${path}`,
      headers: () => ({ Authorization: 'Bearer t0k3n', Accept: 'application/json' }),
      note: (url, outcome) => void noted.push([url, outcome.status, outcome.cancelled ?? false]),
    }
  }
  const send = (noted: unknown[]) => coreSendSmall({ init: '/init', finalize: '/finalize' }, side(noted))

  it('asks the core with both requests as the service client would send them, and reads every step as its own request', async () => {
    bridge = installBridgeDouble({
      'transfer.send_small': () => ({ file, init: direct, put: { status: 200, headers: { etag: '"e"' }, bytes: 12 }, finalize: { status: 200, headers: {}, body: '{"data":{"id":9}}' } }),
    })
    const noted: unknown[] = []
    const answer = await send(noted)(request())
    expect(bridge.calls[0]!.args).toMatchObject({
      path: '/home/u/a.txt',
      expected: { size: 12, mtime: 5 },
      contentType: 'text/plain',
      init: { url: 'http://127.0.0.1:8787/init', headers: { Authorization: 'Bearer t0k3n' }, body: { filename: 'a.txt', size: 12 } },
      finalize: { url: 'http://127.0.0.1:8787/finalize', body: { parent_id: null } },
    })
    expect(answer).toEqual({
      file: { ok: true, value: file },
      init: { ok: true, value: { status: 200, data: { method: 's3-direct', upload_id: 'u1', url: 'https://bucket.s3.amazonaws.com/o' } } },
      put: { ok: true, value: { status: 200, headers: { etag: '"e"' }, checked: true } },
      finalize: { ok: true, value: { status: 200, data: { data: { id: 9 } } } },
    })
    // Both answers reach the maintenance signal as the client's own would.
    expect(noted).toEqual([['http://127.0.0.1:8787/init', 200, false], ['http://127.0.0.1:8787/finalize', 200, false]])
  })

  it.each([
    ['written', { size: 12, mtime: 5, ctimeNs: '6.000000000', ino: 7 }, { ok: true, value: { size: 12, mtime: 5, ctimeNs: '6.000000000', ino: 7 } }],
    ['refused', { failure: 'badge', message: 'The badge could not be written' }, { ok: false, error: expect.objectContaining({ message: 'The badge could not be written' }) }],
  ] as const)('passes a badge to the core and reads the badge it %s as its own step', async (_, badge, step) => {
    bridge = installBridgeDouble({
      'transfer.send_small': () => ({ file, init: direct, put: { status: 200, headers: {} }, finalize: { status: 200, headers: {}, body: '{"data":{"id":9}}' }, badge }),
    })
    const answer = await send([])({ ...request(), badge: 'synced' })
    expect(bridge.calls[0]!.args).toMatchObject({ badge: 'synced' })
    expect(answer.finalize).toMatchObject({ ok: true })
    expect(answer.badge).toEqual(step)
  })

  it.each([
    ['a file changed while hashed', { file: { failure: 'changed', message: 'the file changed while it was read' } }, 'file', { changed: true, error: { message: 'the file changed while it was read' } }],
    ['an unreadable file', { file: { failure: 'read', message: 'Permission denied (os error 13)' } }, 'file', { changed: false, error: { message: 'Permission denied (os error 13)' } }],
    ['the service in maintenance', { file, init: { status: 503, headers: { 'retry-after': '30' }, body: '{"message":"Back soon"}' } }, 'init', { error: { name: 'HttpError', status: 503, message: 'Back soon' } }],
    ['init lost', { file, init: { failure: 'network', message: 'Connection refused' } }, 'init', { error: { name: 'HttpNetworkError', message: 'Connection refused' } }],
    ['init cancelled', { file, init: { failure: 'cancelled', message: 'Transfer cancelled' } }, 'init', { error: { name: 'RequestCancelledError' } }],
    ['the file changed before its PUT', { file, init: direct, put: { failure: 'changed', message: 'the file was modified' } }, 'put', { error: { message: '"a.txt" changed while it was being uploaded; upload it again.' } }],
    ['storage refusing', { file, init: direct, put: { status: 403, body: '<Error><Code>AccessDenied</Code><Message>Denied</Message></Error>' } }, 'put', { error: { name: 'HttpError', status: 403 } }],
    ['finalize cut off', { file, init: direct, put: { status: 200, headers: {} }, finalize: { failure: 'network', message: 'transfer closed with 600 bytes remaining to read' } }, 'finalize', { error: { name: 'HttpNetworkError' } }],
    ['finalize refused', { file, init: direct, put: { status: 200, headers: {} }, finalize: { status: 409, body: '{"message":"Already being completed"}' } }, 'finalize', { error: { name: 'HttpError', status: 409, message: 'Already being completed' } }],
  ] as const)('%s fails that step as its own request would', async (_, core, at, failure) => {
    bridge = installBridgeDouble({ 'transfer.send_small': () => core })
    const answer = (await send([])(request())) as unknown as Record<string, unknown>
    expect(answer[at]).toMatchObject({ ok: false, ...failure })
    const later = ['file', 'init', 'put', 'finalize'].slice(['file', 'init', 'put', 'finalize'].indexOf(at) + 1)
    for (const step of later) expect(answer[step]).toBeUndefined()
  })

  it('an abort asks the core to stop the call', async () => {
    let finish: (answer: unknown) => void = () => {}
    bridge = installBridgeDouble({
      'transfer.send_small': () => new Promise((resolve) => (finish = resolve)),
      'transfer.cancel': () => (finish({ file, init: { failure: 'cancelled', message: 'Transfer cancelled' } }), null),
    })
    const controller = new AbortController()
    const call = send([])(request(controller.signal))
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    expect((await call).init).toMatchObject({ ok: false, error: { name: 'RequestCancelledError' } })
    expect(bridge.calls.find((c) => c.op === 'cancel')?.args).toEqual({ id: bridge.calls[0]!.args.id })
  })
})
