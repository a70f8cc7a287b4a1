// The page's side of the core's transfers: each way a transfer can end reads
// as the page's own request would have ended, progress is asked for when
// followed and arrives by the transfer's id, and cancelling asks the core to stop that transfer.

import { RequestCancelledError, type PutRequest, type UploadHost } from '@korvantis/upload-core'
import { afterEach, describe, expect, it } from 'vitest'
import { emitLocal } from '../../core/bridge'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { coreTransport } from './coreTransfer'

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
