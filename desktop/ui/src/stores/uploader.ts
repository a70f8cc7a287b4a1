import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api, ENDPOINTS, withParams } from '../api/client'
import { invoke } from '../core/bridge'
import { i18n } from '../i18n'
import { isPermissionGranted, notify } from '../native/facilities'
import type { LocalImportItem } from '../lib/webImport/localRunner'
import { useDriveStore } from './drive'
import { useSettingsStore } from './settings'

export interface TransferStub {
  id: string
  status: string
  name?: string
  direction?: 'upload' | 'download'
  phase?: 'downloading' | 'uploading'
  localTaskId?: string | null
  remoteDownloadId?: string | number
  remoteStatus?: string
  remoteSourceUrl?: string
  targetFolderName?: string
  size?: number
  transferredBytes?: number
  progress?: number
  speed?: string
  speedBytesPerSec?: number
  error?: string | null
  completedAt?: number | null
}

interface RemoteRecord {
  id?: string | number
  title?: string | null
  source_url?: string | null
  status?: string | null
  total_bytes?: number | null
  bytes_downloaded?: number | null
  progress_percent?: number | null
  speed_bps?: number | null
  target_folder_name?: string | null
  error_message?: string | null
}

const FINISHED = new Set(['completed', 'partial', 'skipped', 'failed', 'cancelled'])
const REMOTE_POLL_MS = 1500

// The transfer queue's web-import side; the rest of the queue arrives with
// the upload engine. Sign-out already cancels whatever this window queued.
export const useUploaderStore = defineStore('uploader', () => {
  const transfers = ref<TransferStub[]>([])
  const handles = new Map<string, AbortController>()
  const polls = new Map<string, ReturnType<typeof setTimeout>>()

  const find = (id: string) => transfers.value.find((t) => t.id === id)

  /** The item's cancellation handle, made on first use. */
  function cancellationSignal(id: string): AbortSignal {
    let handle = handles.get(id)
    if (!handle) handles.set(id, (handle = new AbortController()))
    return handle.signal
  }

  function trackLocalRemoteDownload(record: { id: string; title?: string; url: string; localTaskId?: string | null; targetFolderName?: string }): LocalImportItem {
    const existing = transfers.value.find((t) => t.id === record.id || (!!record.localTaskId && t.localTaskId === record.localTaskId))
    if (existing) return existing as unknown as LocalImportItem
    transfers.value.unshift({
      id: record.id,
      name: record.title || 'Media Download',
      size: 0,
      transferredBytes: 0,
      progress: 0,
      speed: '',
      speedBytesPerSec: 0,
      status: 'transferring',
      direction: 'download',
      phase: 'downloading',
      remoteSourceUrl: record.url,
      localTaskId: record.localTaskId ?? null,
      targetFolderName: record.targetFolderName || 'Web Imports',
    })
    // The reactive copy, so that the runner's changes show.
    return transfers.value[0] as unknown as LocalImportItem
  }

  function applyRemote(item: TransferStub, r: RemoteRecord) {
    if (r.title) item.name = r.title
    if ((r.total_bytes ?? 0) > 0) item.size = r.total_bytes!
    if (typeof r.bytes_downloaded === 'number') item.transferredBytes = r.bytes_downloaded
    if (typeof r.progress_percent === 'number') item.progress = r.progress_percent
    item.remoteStatus = r.status ?? 'downloading'
    const s = r.status
    if (s === 'completed' || s === 'partial' || s === 'failed' || s === 'cancelled') {
      item.status = s
      if (s === 'failed') item.error = r.error_message || 'Remote download failed'
      if (s === 'cancelled') item.error = 'Cancelled'
      if (s === 'completed' || s === 'partial') {
        item.progress = 100
        item.completedAt = Date.now()
      }
    } else {
      item.status = 'transferring'
    }
  }

  function refreshDrive() {
    const drive = useDriveStore()
    if (drive.currentSection === 'drive') drive.fetchFolders(drive.currentFolder?.id ?? null, false).catch(() => undefined)
  }

  function pollRemote(id: string) {
    polls.set(
      id,
      setTimeout(async () => {
        const item = find(id)
        if (!item || item.remoteDownloadId === undefined) return
        try {
          const { data } = await api.get(withParams(ENDPOINTS.REMOTE_DOWNLOAD.STATUS, { id: item.remoteDownloadId }))
          applyRemote(item, (data?.download ?? data) as RemoteRecord)
          if (item.status === 'completed' || item.status === 'partial') {
            void notifyTransferComplete(i18n.global.t('transfers.notify.remote_finished'), i18n.global.t('transfers.notify.saved_to_drive', { name: item.name }))
            refreshDrive()
          }
        } catch {
          // tried again at the next turn
        }
        if (find(id) && !FINISHED.has(item.status)) pollRemote(id)
        else polls.delete(id)
      }, REMOTE_POLL_MS),
    )
  }

  function trackRemoteDownload(record: RemoteRecord): TransferStub | undefined {
    if (record?.id === undefined || record.id === null) return undefined
    const id = `remote-${record.id}`
    const existing = transfers.value.find((t) => t.remoteDownloadId === record.id)
    if (existing) return existing
    const tail = String(record.source_url ?? '').split('?')[0].split('/').filter(Boolean).pop()
    transfers.value.unshift({
      id,
      name: record.title || tail || record.source_url || 'Remote Download',
      size: record.total_bytes || 0,
      status: 'transferring',
      direction: 'download',
      remoteDownloadId: record.id,
      remoteSourceUrl: record.source_url ?? undefined,
      targetFolderName: record.target_folder_name ?? undefined,
    })
    const item = transfers.value[0]
    applyRemote(item, record)
    if (!FINISHED.has(item.status)) pollRemote(id)
    return item
  }

  function cancelTransfer(id: string): void {
    const item = find(id)
    if (!item) return
    if (item.remoteDownloadId !== undefined && !FINISHED.has(item.status)) {
      clearTimeout(polls.get(id))
      polls.delete(id)
      api.post(withParams(ENDPOINTS.REMOTE_DOWNLOAD.CANCEL, { id: item.remoteDownloadId })).catch(() => undefined)
    }
    if (item.localTaskId && item.phase === 'downloading' && !FINISHED.has(item.status)) {
      invoke('cancel_local_download', { taskId: String(item.localTaskId) }).catch(() => undefined)
    }
    item.status = 'cancelled'
    handles.get(id)?.abort('Cancelled by user')
    handles.delete(id)
    transfers.value = transfers.value.filter((t) => t.id !== id)
  }

  async function notifyTransferComplete(title: string, body: string, _options: { localPath?: string } = {}): Promise<void> {
    try {
      if (!useSettingsStore().notifyOnComplete) return
      if (!(await isPermissionGranted())) return
      await notify({ title, body, icon: 'app-icon.png' })
    } catch (error) {
      console.warn('Could not send desktop notification:', String(error))
    }
  }

  function cancelAll(): void {
    for (const t of [...transfers.value]) if (!FINISHED.has(t.status)) cancelTransfer(t.id)
  }

  return { transfers, cancelAll, cancelTransfer, cancellationSignal, trackLocalRemoteDownload, trackRemoteDownload, notifyTransferComplete }
})
