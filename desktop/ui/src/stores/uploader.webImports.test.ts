import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../api/client'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { useUploaderStore } from './uploader'

let bridge: BridgeDouble

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  bridge = installBridgeDouble()
  vi.spyOn(api, 'get').mockResolvedValue({ data: {} })
  vi.spyOn(api, 'post').mockResolvedValue({ data: { success: true } })
})

afterEach(() => {
  bridge.uninstall()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('web imports in the transfer queue', () => {
  it('a local import is tracked once, by its id or its daemon task', () => {
    const q = useUploaderStore()
    const a = q.trackLocalRemoteDownload({ id: 'local-remote-1', sourceUrl: 'https://v.test/a', taskId: 't1' })
    expect(a).toMatchObject({ name: 'Media Download', status: 'transferring', phase: 'downloading', targetFolderName: 'Web Imports', direction: 'download' })
    expect(q.trackLocalRemoteDownload({ id: 'local-remote-1', title: 'other', sourceUrl: 'x', taskId: 't9' })).toBe(a)
    expect(q.trackLocalRemoteDownload({ id: 'local-remote-2', title: 'other', sourceUrl: 'x', taskId: 't1' })).toBe(a)
    // the runner's changes show in the queue
    a.progress = 40
    expect(q.queue[0].progress).toBe(40)
  })

  it('cancelling a downloading local import cancels the daemon task and the item signal, and removes it', async () => {
    const q = useUploaderStore()
    const item = q.trackLocalRemoteDownload({ id: 'local-remote-1', sourceUrl: 'https://v.test/a', taskId: undefined as unknown as string })
    item.localTaskId = 't7'
    const signal = q.cancellationSignal(item.id)
    q.cancelTransfer(item.id)
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.calls.find((c) => c.cmd === 'cancel_local_download')?.args).toEqual({ taskId: 't7' })
    expect(signal.aborted).toBe(true)
    expect(q.queue).toEqual([])
  })

  it('an uploading local import is only aborted; the daemon has nothing left to cancel', () => {
    const q = useUploaderStore()
    const item = q.trackLocalRemoteDownload({ id: 'local-remote-1', sourceUrl: 'https://v.test/a', taskId: 't7' })
    item.phase = 'uploading'
    const signal = q.cancellationSignal(item.id)
    q.cancelTransfer(item.id)
    expect(bridge.names()).not.toContain('cancel_local_download')
    expect(signal.aborted).toBe(true)
  })

  it('a service download is followed until it ends and can be cancelled on the service', async () => {
    const q = useUploaderStore()
    vi.mocked(api.get).mockResolvedValueOnce({ data: { download: { id: 3, status: 'downloading', total_bytes: 100, bytes_downloaded: 50, progress_percent: 50 } } })
    vi.mocked(api.get).mockResolvedValueOnce({ data: { download: { id: 3, status: 'completed', title: 'f.zip', total_bytes: 100 } } })
    const item = q.trackRemoteDownload({ id: 3, source_url: 'https://x.example.com/f.zip?sig=1', status: 'queued', target_folder_name: 'Web Imports' })!
    expect(item).toMatchObject({ name: 'f.zip', status: 'transferring', targetFolderName: 'Web Imports' })
    await vi.advanceTimersByTimeAsync(2100)
    expect(q.queue[0]).toMatchObject({ progress: 50, status: 'transferring' })
    await vi.advanceTimersByTimeAsync(2100)
    expect(q.queue[0]).toMatchObject({ progress: 100, status: 'completed' })
    const polls = () => vi.mocked(api.get).mock.calls.filter(([u]) => String(u).endsWith('/3/status')).length
    const calls = polls()
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(calls)

    const other = q.trackRemoteDownload({ id: 4, source_url: 'https://x.example.com/g', status: 'downloading' })!
    q.cancelTransfer(other.id)
    expect(vi.mocked(api.post)).toHaveBeenCalledWith('/api/client/v1/drive/remote-downloads/4/cancel')
  })
})
