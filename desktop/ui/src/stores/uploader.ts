// The transfer queue of the drive manager: every upload, download to disk and
// web import is one item of one list, started at most the user's limit at a
// time, with progress, speed, time left, collision questions per batch and a
// notification when a batch or a download finishes.

import { defineStore } from 'pinia'
import { computed, markRaw, ref } from 'vue'
import { errorMessage, HttpError, HttpNetworkError, isCancellation, uploadFile, type CollisionBehavior } from '@korvantis/upload-core'
import { api, clientBaseUrl, ENDPOINTS, shareUrl as absoluteShareUrl, withParams } from '../api/client'
import { invoke } from '../core/bridge'
import i18n from '../i18n'
import { entryDisplayName, formatBytes as formatSize } from '../lib/drive/helpers'
import { safeStorage } from '../lib/storage'
import { downloadArchiveToPath, downloadToPath, fetchDownloadUrls } from '../lib/transfers/download'
import {
  countBatch,
  isFinished,
  isLocalImport,
  isPreviewableImage,
  joinPath,
  partialText,
  safeFileName,
  safeRelativePath,
  timeLeft,
  transferId,
  type TransferStatus,
} from '../lib/transfers/queue'
import { copyText } from '../native/clipboard'
import { fs, isPermissionGranted, notify, open as openDialog, save as saveDialog } from '../native/facilities'
import { showInFolder as revealPath } from '../native/shell'
import { useAuthStore } from './auth'
import { useDriveStore } from './drive'
import { useSettingsStore } from './settings'
import { registerLazyStore } from './lazy'

export type { TransferStatus } from '../lib/transfers/queue'

type Id = number | string

export interface TransferItem {
  id: string
  name: string
  size: number
  progress: number
  transferredBytes?: number
  speed?: string
  speedBytesPerSec?: number
  eta?: string
  status: TransferStatus
  error?: string
  completedAt?: number
  direction: 'upload' | 'download'
  // uploads
  targetFolderId?: Id | null
  targetFolderName?: string
  /** Fixed when queued: an upload goes where it was asked, whatever is open when it runs. */
  targetIsVault?: boolean
  fileObject?: File
  localPath?: string
  relativePath?: string
  batchId?: string
  batchName?: string
  collisionBehavior?: CollisionBehavior
  deduplicated?: boolean
  shareUrl?: string
  // downloads
  downloadType?: 'file' | 'entries' | 'zip'
  entryIds?: Id[]
  entriesPayload?: DriveEntryRecord[]
  isFolder?: boolean
  // web imports
  remoteDownloadId?: Id
  remoteStatus?: string
  remoteSourceUrl?: string
  localTaskId?: Id
  phase?: 'downloading' | 'uploading'
}

export interface DriveEntryRecord {
  id: Id
  name: string
  size?: number
  type?: string
  extension?: string
  download_url?: string
  [key: string]: unknown
}

export interface TargetFolder {
  id?: Id | null
  name?: string
  /** The target is in the vault (its top level when `id` is null). */
  is_vault?: boolean
}

export interface RemoteDownloadRecord {
  id: Id
  title?: string
  source_url?: string
  status?: string
  total_bytes?: number
  bytes_downloaded?: number
  progress_percent?: number
  speed_bps?: number
  target_folder_name?: string
  error_message?: string
  completed_items?: number
  total_items?: number
  failed_items?: number
}

export interface LocalRemoteTask {
  id: string
  title?: string
  sourceUrl?: string
  taskId: Id
  targetFolderName?: string
}

export const COLLISION_KEY = 'korvantis_upload_collision_behavior'
const AUTO_CLEAR_MS = 3000
const REFRESH_DEBOUNCE_MS = 400
const REMOTE_POLL_MS = 2000

function storedChoice(): CollisionBehavior | null {
  const v = safeStorage.getItem(COLLISION_KEY)
  return v === 'keep_both' || v === 'skip' ? v : null
}

function speedText(bytesPerSecond: number): string {
  return `${formatSize(bytesPerSecond)}/s`
}

function lastSegment(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter((s) => s !== '')
  return parts.at(-1) ?? ''
}

function messageOf(error: unknown, fallback: string): string {
  // No answer came (the web view says only "Load failed"): said in the user's words.
  if (error instanceof HttpNetworkError) return i18n.global.t('transfer_failures.connection_lost')
  if (error instanceof HttpError) {
    const data = error.data as { message?: unknown } | undefined
    if (data && typeof data === 'object' && typeof data.message === 'string' && data.message) return data.message
  }
  const text = errorMessage(error)
  return text && text !== 'undefined' ? text : fallback
}

function isUserCancel(error: unknown): boolean {
  if (isCancellation(error)) return true
  const name = (error as { name?: unknown } | null)?.name
  return name === 'CanceledError' || name === 'AbortError' || (error as Error | null)?.message === 'Transfer cancelled'
}

export const useUploaderStore = defineStore('uploader', () => {
  const t = i18n.global.t
  const queue = ref<TransferItem[]>([])
  const collisionModalOpen = ref(false)
  const collisionConflicts = ref<string[]>([])
  let collisionAnswer: ((choice: CollisionBehavior) => void) | null = null

  const handles = new Map<string, AbortController>()
  const reportedBatches = new Set<string>()
  const remotePolls = new Map<string, ReturnType<typeof setInterval>>()
  let refreshTimer: ReturnType<typeof setTimeout> | null = null

  // ---- derived values -------------------------------------------------------
  const isTransferring = computed(() => queue.value.some((i) => i.status === 'transferring'))
  const isUploading = computed(() => queue.value.some((i) => i.direction === 'upload' && i.status === 'transferring'))
  const isDownloading = computed(() => queue.value.some((i) => i.direction === 'download' && i.status === 'transferring'))
  const active = (i: TransferItem) => i.status === 'transferring' || i.status === 'queued'
  const activeCount = computed(() => queue.value.filter(active).length)
  const activeUploadsCount = computed(() => queue.value.filter((i) => i.direction === 'upload' && active(i)).length)
  const activeDownloadsCount = computed(() => queue.value.filter((i) => i.direction === 'download' && active(i)).length)
  const totalProgress = computed(() => {
    const list = queue.value.filter(active)
    if (list.length === 0) return queue.value.length > 0 ? 100 : 0
    return Math.round(list.reduce((sum, i) => sum + (i.progress || 0), 0) / list.length)
  })
  const speedOf = (direction: 'upload' | 'download') => {
    const list = queue.value.filter((i) => i.direction === direction && i.status === 'transferring')
    if (list.length === 0) return '0.0 B/s'
    return speedText(list.reduce((sum, i) => sum + (i.speedBytesPerSec || 0), 0))
  }
  const currentUploadSpeed = computed(() => speedOf('upload'))
  const currentDownloadSpeed = computed(() => speedOf('download'))

  function find(id: string): TransferItem | undefined {
    return queue.value.find((i) => i.id === id)
  }

  function settings() {
    return useSettingsStore()
  }

  function limit(): number {
    const n = Number(settings().maxConcurrentTransfers)
    return n > 0 ? n : 3
  }

  // ---- running the queue ----------------------------------------------------------
  function processQueue(): void {
    const free = limit() - queue.value.filter((i) => i.status === 'transferring').length
    if (free <= 0) return
    const waiting = queue.value.filter((i) => i.status === 'queued').reverse()
    let started = 0
    for (const item of waiting) {
      if (started >= free) break
      if (item.direction === 'upload' && (item.fileObject || item.localPath)) {
        started++
        void runUpload(item)
      } else if (item.direction === 'download' && item.downloadType) {
        started++
        if (item.downloadType === 'zip') void runZip(item)
        else if (item.downloadType === 'entries') void runEntries(item)
        else void runFile(item)
      }
    }
  }

  function startItem(item: TransferItem): AbortController {
    item.status = 'transferring'
    const handle = new AbortController()
    handles.set(item.id, handle)
    return handle
  }

  function endItem(item: TransferItem): void {
    handles.delete(item.id)
    processQueue()
  }

  function clearSpeed(item: TransferItem): void {
    item.speed = undefined
    item.speedBytesPerSec = undefined
    item.eta = undefined
  }

  function onProgress(item: TransferItem, withSpeedOnly: boolean) {
    return (sent: number, total: number | undefined, speed: number) => {
      item.transferredBytes = sent
      if (total && total > 0) {
        item.progress = Math.min(99, Math.round((sent / total) * 100))
        if (!item.size) item.size = total
      }
      if (!withSpeedOnly || speed > 0) {
        item.speedBytesPerSec = speed
        item.speed = speedText(speed)
        item.eta = total && total > sent ? timeLeft(total - sent, speed) : undefined
      }
    }
  }

  function scheduleAutoClear(item: TransferItem): void {
    if (!settings().autoClearCompleted) return
    setTimeout(() => removeQueueItem(item.id), AUTO_CLEAR_MS)
  }

  function refreshDrive(): void {
    if (refreshTimer) clearTimeout(refreshTimer)
    refreshTimer = setTimeout(async () => {
      refreshTimer = null
      try {
        const drive = useDriveStore()
        await Promise.all([useAuthStore().fetchUser(), drive.refresh(false)])
      } catch (error) {
        console.warn('Debounced drive refresh warning:', error)
      }
    }, REFRESH_DEBOUNCE_MS)
  }

  function entryShareUrl(entry: Record<string, unknown> | null | undefined): string | undefined {
    if (!entry) return undefined
    if (typeof entry.share_url === 'string' && entry.share_url) return absoluteShareUrl(entry.share_url)
    if (typeof entry.hash === 'string' && entry.hash) return `${clientBaseUrl().replace(/\/+$/, '')}/file/${entry.hash}`
    if (typeof entry.slug === 'string' && entry.slug) return absoluteShareUrl(entry.slug)
    return undefined
  }

  async function runUpload(item: TransferItem): Promise<void> {
    const handle = startItem(item)
    try {
      const source = item.localPath ? { localPath: item.localPath, size: item.size, name: item.name, relativePath: item.relativePath } : item.fileObject!
      const result = await uploadFile({
        source,
        targetFolderId: item.targetFolderId ?? null,
        relativePath: item.relativePath ?? null,
        collisionBehavior: item.collisionBehavior,
        isVault: !!item.targetIsVault,
        signal: handle.signal,
        onProgress: onProgress(item, false),
      })
      item.progress = 100
      item.completedAt = Date.now()
      clearSpeed(item)
      if (result.skipped) {
        item.status = 'skipped'
      } else {
        item.status = 'completed'
        item.deduplicated = !!result.deduplicated
        item.shareUrl = entryShareUrl(result.entry as Record<string, unknown> | null)
        scheduleAutoClear(item)
      }
      if (item.batchId) checkBatchCompletion(item.batchId)
      refreshDrive()
    } catch (error) {
      if (isUserCancel(error)) {
        item.status = 'cancelled'
        item.error = 'Transfer cancelled'
      } else {
        item.status = 'failed'
        item.error = messageOf(error, 'Upload failed')
      }
      clearSpeed(item)
      if (item.batchId) checkBatchCompletion(item.batchId)
    } finally {
      // A picked file is kept only while a retry may still need it.
      if (item.status === 'completed' || item.status === 'skipped') item.fileObject = undefined
      endItem(item)
    }
  }

  // ---- collisions ----------------------------------------------------------------
  function askCollision(names: string[]): Promise<CollisionBehavior> {
    const stored = storedChoice()
    if (stored) return Promise.resolve(stored)
    collisionConflicts.value = names
    collisionModalOpen.value = true
    return new Promise((resolve) => {
      collisionAnswer = resolve
    })
  }

  function resolveCollision(choice: CollisionBehavior, remember = false): void {
    if (remember) safeStorage.setItem(COLLISION_KEY, choice)
    collisionModalOpen.value = false
    collisionConflicts.value = []
    const answer = collisionAnswer
    collisionAnswer = null
    answer?.(choice)
  }

  function namesInTarget(target: TargetFolder | null | undefined): Set<string> | null {
    const drive = useDriveStore()
    const shownId = drive.currentFolder?.id ?? null
    const targetId = target?.id ?? null
    const same = (shownId === null && targetId === null) || (shownId !== null && targetId !== null && String(shownId) === String(targetId))
    if (!same) return null
    const names = new Set<string>()
    for (const f of drive.folders) names.add(f.name)
    for (const f of drive.files) {
      names.add(f.name)
      names.add(entryDisplayName(f))
    }
    return names
  }

  async function behaviourFor(conflicts: string[]): Promise<CollisionBehavior> {
    return conflicts.length > 0 ? askCollision(conflicts) : 'keep_both'
  }

  // ---- adding uploads -----------------------------------------------------------
  async function addFiles(files: File[] | FileList, target: TargetFolder | null = null): Promise<void> {
    const list = Array.from(files ?? [])
    if (list.length === 0) return
    const present = namesInTarget(target)
    const tops = list.map((f) => ((f as File & { webkitRelativePath?: string }).webkitRelativePath || '').split('/')[0] || f.name)
    const conflicts = present ? [...new Set(tops.filter((n) => present.has(n)))] : []
    const behaviour = await behaviourFor(conflicts)
    const firstPath = (list[0] as File & { webkitRelativePath?: string }).webkitRelativePath || ''
    const batchId = transferId('batch')
    const batchName = firstPath.includes('/') ? firstPath.split('/')[0]! : list.length === 1 ? list[0]!.name : 'Upload'
    const items: TransferItem[] = list.map((file) => ({
      id: transferId('upload'),
      name: file.name,
      size: file.size,
      progress: 0,
      status: 'queued',
      direction: 'upload',
      targetFolderId: target?.id ?? null,
      targetFolderName: target?.name,
      targetIsVault: !!target?.is_vault,
      fileObject: markRaw(file),
      relativePath: (file as File & { webkitRelativePath?: string }).webkitRelativePath || undefined,
      batchId,
      batchName,
      collisionBehavior: behaviour,
    }))
    queue.value = [...items, ...queue.value]
    processQueue()
  }

  interface LocalRecord {
    localPath: string
    name: string
    size: number
    relativePath?: string
  }

  async function listFolder(path: string, prefix: string, out: LocalRecord[]): Promise<void> {
    let entries
    try {
      entries = await fs.readDir(path)
    } catch (error) {
      console.warn(`Failed to scan directory: ${path}`, error)
      return
    }
    const base = path.replace(/\/+$/, '')
    for (const entry of entries) {
      const full = `${base}/${entry.name}`
      const relative = `${prefix}/${entry.name}`
      if (entry.isDirectory) await listFolder(full, relative, out)
      else {
        let size = 0
        try {
          size = (await fs.stat(full)).size
        } catch {
          size = 0
        }
        out.push({ localPath: full, name: entry.name, size, relativePath: relative })
      }
    }
  }

  async function addPaths(paths: string[], target: TargetFolder | null = null): Promise<void> {
    if (!paths || paths.length === 0) return
    const present = namesInTarget(target)
    const names = paths.map((p) => lastSegment(p) || 'file')
    const conflicts = present ? names.filter((n) => present.has(n)) : []
    const behaviour = await behaviourFor(conflicts)
    const batchId = transferId('batch')
    const batchName = paths.length === 1 ? lastSegment(paths[0]!) || 'Upload' : 'Upload'
    const records: LocalRecord[] = []
    for (const raw of paths) {
      const path = raw.replace(/\\/g, '/')
      try {
        const info = await fs.stat(path)
        if (info.isDirectory) await listFolder(path, lastSegment(path), records)
        else records.push({ localPath: path, name: lastSegment(path) || 'file', size: info.size || 0 })
      } catch (error) {
        console.warn(`Failed to stat dropped path: ${path}`, error)
      }
    }
    if (records.length === 0) return
    const items: TransferItem[] = records.map((r) => ({
      id: transferId('upload'),
      name: r.name,
      size: r.size,
      progress: 0,
      status: 'queued',
      direction: 'upload',
      targetFolderId: target?.id ?? null,
      targetFolderName: target?.name,
      targetIsVault: !!target?.is_vault,
      localPath: r.localPath,
      relativePath: r.relativePath,
      batchId,
      batchName,
      collisionBehavior: behaviour,
    }))
    queue.value = [...items, ...queue.value]
    processQueue()
  }

  // ---- batches and notifications --------------------------------------------------
  function checkBatchCompletion(batchId: string): void {
    if (reportedBatches.has(batchId)) return
    const items = queue.value.filter((i) => i.batchId === batchId)
    if (items.length === 0 || !items.every((i) => isFinished(i.status))) return
    reportedBatches.add(batchId)
    const first = items[items.length - 1]!
    let title: string
    let body: string
    if (items.length === 1 && !first.relativePath?.includes('/')) {
      if (first.status === 'completed') {
        title = t('transfers.notify.upload_completed')
        body = t('transfers.notify.uploaded', { name: first.name })
      } else if (first.status === 'skipped') {
        title = t('transfers.notify.upload_skipped')
        body = t('transfers.notify.skipped_duplicate', { name: first.name })
      } else if (first.status === 'failed') {
        title = t('transfers.notify.upload_failed')
        body = t('transfers.notify.failed_reason', { name: first.name, error: first.error || t('transfers.notify.upload_error') })
      } else return
    } else {
      const counts = countBatch(items.map((i) => i.status))
      const name = first.batchName || t('common.upload')
      title = counts.failed > 0 ? t('transfers.notify.batch_finished_errors', { name }) : t('transfers.notify.batch_complete', { name })
      const parts = [
        counts.uploaded ? t('transfers.notify.part_uploaded', { count: counts.uploaded }) : '',
        counts.skipped ? t('transfers.notify.part_skipped', { count: counts.skipped }) : '',
        counts.failed ? t('transfers.notify.part_failed', { count: counts.failed }) : '',
        counts.cancelled ? t('transfers.notify.part_cancelled', { count: counts.cancelled }) : '',
      ].filter(Boolean)
      body = parts.length ? parts.join(', ') : t('transfers.notify.batch_finished')
    }
    void notifyTransferComplete(title, body, { name: first.name, path: first.localPath })
  }

  async function notifyTransferComplete(title: string, body: string, options: { name?: string; path?: string } = {}): Promise<void> {
    if (!settings().notifyOnComplete) return
    try {
      if (!(await isPermissionGranted())) return
      const n: { title: string; body: string; icon: string; attachments?: Array<{ id: string; url: string }> } = { title, body, icon: 'app-icon.png' }
      if (options.path && isPreviewableImage(options.name || options.path)) n.attachments = [{ id: 'file-preview', url: `file://${options.path}` }]
      await notify(n)
    } catch (error) {
      console.warn('Could not send desktop notification:', error)
    }
  }

  // ---- downloads ----------------------------------------------------------------------
  function wantsDialog(): boolean {
    return !!settings().askWhereToSave || !settings().defaultDownloadPath
  }

  async function downloadFile(entry: DriveEntryRecord): Promise<void> {
    const name = safeFileName(entryDisplayName(entry))
    let target: string | null = null
    if (!wantsDialog()) target = joinPath(String(settings().defaultDownloadPath), name)
    else {
      try {
        target = await saveDialog({ title: t('transfers.notify.save_file_title', { filename: name }), defaultPath: name })
      } catch (error) {
        console.error('Native save dialog error:', error)
      }
    }
    if (!target) return
    queue.value = [
      { id: transferId('download'), name, size: Number(entry.size) || 0, progress: 0, status: 'queued', direction: 'download', downloadType: 'file', localPath: target, entryIds: [entry.id], entriesPayload: [entry] },
      ...queue.value,
    ]
    processQueue()
  }

  /** A download that ended: completed with its notification, or cancelled, or failed with a readable reason. */
  function downloadDone(item: TransferItem, body: string, path: string | undefined): void {
    item.progress = 100
    item.completedAt = Date.now()
    clearSpeed(item)
    void notifyTransferComplete(t('transfers.notify.download_completed'), body, { name: item.name, path })
    if (settings().openFolderAfterDownload) void showInFolder(item)
    scheduleAutoClear(item)
  }

  function downloadFailed(item: TransferItem, error: unknown, cancelled: boolean, log: string, fallback: string): void {
    if (cancelled || isCancellation(error)) {
      item.status = 'cancelled'
      item.error = 'Transfer cancelled'
    } else {
      console.error(log, error)
      item.status = 'failed'
      item.error = messageOf(error, fallback)
    }
    clearSpeed(item)
  }

  async function runFile(item: TransferItem): Promise<void> {
    const handle = startItem(item)
    try {
      const entry = item.entriesPayload?.[0]
      const record = entry?.download_url ? { id: entry.id, name: item.name, url: entry.download_url, size: Number(entry.size) || item.size } : null
      await downloadToPath(item.localPath!, item.entryIds?.[0], record, handle.signal, onProgress(item, true))
      item.status = 'completed'
      downloadDone(item, t('transfers.notify.saved_to_disk', { name: item.name }), item.localPath)
    } catch (error) {
      downloadFailed(item, error, false, 'File download failed:', 'Download failed')
    } finally {
      endItem(item)
    }
  }

  async function destinationFolder(): Promise<string | null> {
    if (!wantsDialog()) return String(settings().defaultDownloadPath)
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: t('transfers.select_destination_title') })
      return typeof picked === 'string' && picked ? picked : null
    } catch (error) {
      console.error('Native folder picker error:', error)
      return null
    }
  }

  async function downloadEntries(entries: DriveEntryRecord[]): Promise<void> {
    if (!entries || entries.length === 0) return
    const destination = await destinationFolder()
    if (!destination) return
    const size = entries.reduce((sum, e) => sum + (typeof e.size === 'number' ? e.size : 0), 0)
    queue.value = [
      {
        id: transferId('download'),
        name: entries.length === 1 ? safeFileName(entries[0]!.name) : `${entries.length} items`,
        size,
        progress: 0,
        status: 'queued',
        direction: 'download',
        downloadType: 'entries',
        localPath: destination,
        entryIds: entries.map((e) => e.id).filter((id) => id !== undefined && id !== null && id !== ''),
        entriesPayload: entries,
        isFolder: entries.some((e) => e.type === 'folder'),
      },
      ...queue.value,
    ]
    processQueue()
  }

  function downloadFolder(entry: DriveEntryRecord): Promise<void> {
    return downloadEntries([entry])
  }

  async function runEntries(item: TransferItem): Promise<void> {
    const handle = startItem(item)
    const started = Date.now()
    try {
      const { files } = await fetchDownloadUrls(item.entryIds ?? [], handle.signal)
      if (!files.length) throw new Error('No download URLs returned for selected items')
      const total = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0)
      if (total) item.size = total
      let done = 0
      let finished = 0
      let unsafe = 0
      for (const record of files) {
        if (handle.signal.aborted) throw Object.assign(new Error('Download aborted'), { name: 'AbortError' })
        // The service names each file by its path below the selection; a name
        // that would leave the chosen folder is not written at all.
        const relative = safeRelativePath(record.name)
        if (relative === null) {
          unsafe++
          finished++
          continue
        }
        const before = done
        try {
          await downloadToPath(joinPath(item.localPath!, relative), record.id, record, handle.signal, (bytes) => {
            item.transferredBytes = before + bytes
            if (total) item.progress = Math.min(99, Math.round(((before + bytes) / total) * 100))
          })
        } catch (error) {
          if (handle.signal.aborted || isCancellation(error)) throw error
          // Of many files, the one that failed is named, with the reason.
          throw new Error(t('transfer_failures.file_failed', { name: relative, reason: messageOf(error, 'Download failed') }), { cause: error })
        }
        done += Number(record.size) || 0
        finished++
        item.progress = Math.min(99, Math.round(total ? (done / total) * 100 : (finished / files.length) * 100))
        const speed = done / Math.max(0.001, (Date.now() - started) / 1000)
        item.speedBytesPerSec = speed
        item.speed = speedText(speed)
        item.eta = timeLeft(total - done, speed)
      }
      item.status = unsafe > 0 ? 'partial' : 'completed'
      item.transferredBytes = done || item.size
      const single = item.entriesPayload?.length === 1 && item.entriesPayload[0]!.type === 'folder'
      const path = single ? joinPath(item.localPath!, safeFileName(item.entriesPayload![0]!.name)) : item.localPath
      downloadDone(item, t('transfers.notify.downloaded', { name: item.name }), path)
    } catch (error) {
      downloadFailed(item, error, handle.signal.aborted, 'Folder download failed:', 'Download failed')
    } finally {
      endItem(item)
    }
  }

  function zipName(entries: DriveEntryRecord[]): string {
    if (entries.length === 1) return `${safeFileName(entries[0]!.name)}.zip`
    return `Korvantis-Download-${new Date().toISOString().slice(0, 10)}.zip`
  }

  async function downloadAsZip(entries: DriveEntryRecord[], destination?: string | null): Promise<void> {
    if (!entries || entries.length === 0) return
    const name = zipName(entries)
    let target: string | null = null
    if (destination) target = joinPath(destination, name)
    else if (!wantsDialog()) target = joinPath(String(settings().defaultDownloadPath), name)
    else {
      try {
        target = await saveDialog({ title: t('transfers.save_zip_title'), defaultPath: name })
      } catch (error) {
        console.error('Native save dialog error:', error)
      }
    }
    if (!target) return
    queue.value = [
      {
        id: transferId('download-zip'),
        name,
        size: entries.reduce((sum, e) => sum + (Number(e.size) || 0), 0),
        progress: 0,
        status: 'queued',
        direction: 'download',
        downloadType: 'zip',
        localPath: target,
        entryIds: entries.map((e) => e.id),
        entriesPayload: entries,
      },
      ...queue.value,
    ]
    processQueue()
  }

  async function runZip(item: TransferItem): Promise<void> {
    const handle = startItem(item)
    const started = Date.now()
    try {
      if (!item.size) {
        try {
          const { files } = await fetchDownloadUrls(item.entryIds ?? [], handle.signal)
          item.size = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0)
        } catch {
          // the size stays unknown
        }
      }
      const result = await downloadArchiveToPath(item.localPath!, item.entryIds ?? [], item.size || undefined, handle.signal, (bytes, total) => {
        item.transferredBytes = bytes
        const whole = total ?? item.size
        if (whole) {
          item.progress = Math.min(99, Math.round((bytes / whole) * 100))
          const speed = bytes / Math.max(0.001, (Date.now() - started) / 1000)
          item.speedBytesPerSec = speed
          item.speed = speedText(speed)
          item.eta = timeLeft(whole - bytes, speed)
        }
      })
      item.status = 'completed'
      item.transferredBytes = result.bytesWritten
      // The entries' sizes only estimated the archive; what was written is its size.
      item.size = result.bytesWritten
      downloadDone(item, t('transfers.notify.saved_to_disk', { name: item.name }), item.localPath)
    } catch (error) {
      downloadFailed(item, error, false, 'ZIP download failed:', 'ZIP download failed')
    } finally {
      endItem(item)
    }
  }

  // ---- web imports -----------------------------------------------------------------
  function stopPolling(remoteId: Id | undefined): void {
    if (remoteId === undefined) return
    const timer = remotePolls.get(String(remoteId))
    if (timer) clearInterval(timer)
    remotePolls.delete(String(remoteId))
  }

  function pollRemote(item: TransferItem): void {
    const key = String(item.remoteDownloadId)
    if (remotePolls.has(key)) return
    const id = item.remoteDownloadId!
    remotePolls.set(
      key,
      setInterval(async () => {
        const current = queue.value.find((i) => String(i.remoteDownloadId) === key)
        if (!current) return stopPolling(id)
        try {
          const answer = await api.get(withParams(ENDPOINTS.REMOTE_DOWNLOAD.STATUS, { id }))
          const body = answer.data as { download?: RemoteDownloadRecord } & RemoteDownloadRecord
          updateRemote(current, body?.download ?? body)
        } catch (error) {
          if ((error as { response?: { status?: number } })?.response?.status === 404) stopPolling(id)
        }
      }, REMOTE_POLL_MS),
    )
  }

  function remoteStatusOf(status: string | undefined): TransferStatus {
    return status === 'completed' || status === 'partial' || status === 'failed' || status === 'cancelled' ? status : 'transferring'
  }

  function updateRemote(item: TransferItem, record: RemoteDownloadRecord): void {
    if (!record) return
    if (record.title) item.name = record.title
    if (Number(record.total_bytes) > 0) item.size = Number(record.total_bytes)
    if (record.bytes_downloaded !== undefined) item.transferredBytes = Number(record.bytes_downloaded)
    if (record.progress_percent !== undefined) item.progress = Number(record.progress_percent)
    if (record.speed_bps !== undefined) {
      item.speedBytesPerSec = Number(record.speed_bps)
      if (Number(record.speed_bps) > 0) item.speed = speedText(Number(record.speed_bps))
    }
    item.remoteStatus = record.status
    const status = record.status
    if (status === 'completed' || status === 'partial') {
      item.status = status
      item.progress = 100
      item.completedAt = Date.now()
      clearSpeed(item)
      stopPolling(item.remoteDownloadId)
      refreshDrive()
      if (status === 'completed') {
        void notifyTransferComplete(t('transfers.notify.remote_finished'), t('transfers.notify.saved_to_drive', { name: item.name }))
      } else {
        item.error = record.error_message || partialText(record)
        void notifyTransferComplete(t('transfers.notify.remote_finished_errors'), t('transfers.notify.remote_partial', { name: item.name, error: item.error || t('transfers.notify.saved_with_missing_items') }))
      }
      scheduleAutoClear(item)
    } else if (status === 'failed') {
      item.status = 'failed'
      item.error = record.error_message || 'Remote download failed'
      stopPolling(item.remoteDownloadId)
    } else if (status === 'cancelled') {
      item.status = 'cancelled'
      item.error = 'Cancelled'
      stopPolling(item.remoteDownloadId)
    } else item.status = 'transferring'
  }

  function trackRemoteDownload(record: RemoteDownloadRecord): TransferItem {
    const existing = queue.value.find((i) => i.remoteDownloadId !== undefined && String(i.remoteDownloadId) === String(record.id))
    if (existing) {
      updateRemote(existing, record)
      return existing
    }
    const status = remoteStatusOf(record.status)
    const done = status === 'completed' || status === 'partial'
    const fromUrl = record.source_url ? record.source_url.split('?')[0]!.split('/').filter(Boolean).at(-1) || record.source_url : ''
    const size = Number(record.total_bytes) || 0
    const item: TransferItem = {
      id: transferId('remote'),
      name: record.title || fromUrl || 'Remote Download',
      size,
      status,
      direction: 'download',
      progress: record.progress_percent ?? (done ? 100 : 0),
      transferredBytes: record.bytes_downloaded ?? (done ? size : 0),
      speedBytesPerSec: record.speed_bps,
      speed: record.speed_bps ? speedText(record.speed_bps) : undefined,
      remoteDownloadId: record.id,
      remoteStatus: record.status || 'downloading',
      remoteSourceUrl: record.source_url,
      targetFolderName: record.target_folder_name,
      error: record.error_message || (status === 'partial' ? partialText(record) : undefined),
      completedAt: done ? Date.now() : undefined,
    }
    queue.value = [item, ...queue.value]
    const reactive = find(item.id)!
    if (!isFinished(status)) pollRemote(reactive)
    return reactive
  }

  function trackLocalRemoteDownload(task: LocalRemoteTask): TransferItem {
    const existing = queue.value.find((i) => i.id === task.id || (i.localTaskId !== undefined && String(i.localTaskId) === String(task.taskId)))
    if (existing) return existing
    const item: TransferItem = {
      id: task.id,
      name: task.title || 'Media Download',
      size: 0,
      progress: 0,
      status: 'transferring',
      direction: 'download',
      phase: 'downloading',
      remoteSourceUrl: task.sourceUrl,
      localTaskId: task.taskId,
      targetFolderName: task.targetFolderName || 'Web Imports',
    }
    queue.value = [item, ...queue.value]
    return find(item.id)!
  }

  // ---- managing --------------------------------------------------------------------
  function cancelOutside(item: TransferItem): void {
    if (item.remoteDownloadId !== undefined) {
      stopPolling(item.remoteDownloadId)
      api.post(withParams(ENDPOINTS.REMOTE_DOWNLOAD.CANCEL, { id: item.remoteDownloadId })).catch(() => null)
    }
    if (item.localTaskId !== undefined && item.phase === 'downloading') {
      invoke('cancel_local_download', { taskId: String(item.localTaskId) }).catch(() => null)
    }
  }

  /**
   * The cancellation handle of an item that runs outside the queue's own
   * runner (a local web import), made on first use: cancelling the item
   * aborts what runs for it.
   */
  function cancellationSignal(id: string): AbortSignal {
    let handle = handles.get(id)
    if (!handle) handles.set(id, (handle = new AbortController()))
    return handle.signal
  }

  function cancelTransfer(id: string): void {
    const item = find(id)
    if (!item) return
    if (item.remoteDownloadId !== undefined && isFinished(item.status)) {
      clearFinishedItem(item)
      processQueue()
      return
    }
    if (!isFinished(item.status)) cancelOutside(item)
    handles.get(id)?.abort('Cancelled by user')
    handles.delete(id)
    queue.value = queue.value.filter((i) => i.id !== id)
    processQueue()
  }

  function cancelAll(): void {
    if (refreshTimer) clearTimeout(refreshTimer)
    refreshTimer = null
    for (const item of queue.value) if (active(item)) cancelOutside(item)
    for (const handle of handles.values()) handle.abort('All transfers cancelled by user')
    handles.clear()
    queue.value = queue.value.filter((i) => isFinished(i.status))
  }

  async function retryTransfer(item: TransferItem): Promise<void> {
    const current = find(item.id) ?? item
    // A local web import would only wait as "queued" for ever: nothing here can start it again.
    if (current.status === 'transferring' || isLocalImport(current)) return
    if (current.remoteDownloadId !== undefined) {
      current.status = 'transferring'
      current.progress = 0
      current.error = undefined
      try {
        const answer = await api.post(withParams(ENDPOINTS.REMOTE_DOWNLOAD.RETRY, { id: current.remoteDownloadId }))
        const data = answer.data as { download?: RemoteDownloadRecord; message?: string }
        if (data?.download?.id !== undefined) {
          current.remoteDownloadId = data.download.id
          pollRemote(current)
        } else {
          current.status = 'failed'
          current.error = data?.message || 'Nothing to retry.'
        }
      } catch (error) {
        current.status = 'failed'
        current.error = messageOf(error, 'Retry failed')
      }
      return
    }
    current.status = 'queued'
    current.progress = 0
    current.error = undefined
    processQueue()
  }

  function removeQueueItem(id: string): void {
    queue.value = queue.value.filter((i) => i.id !== id)
  }

  function clearFinishedItem(item: TransferItem): void {
    if (item.remoteDownloadId !== undefined && isFinished(item.status)) {
      stopPolling(item.remoteDownloadId)
      api.delete(withParams(ENDPOINTS.REMOTE_DOWNLOAD.DELETE, { id: item.remoteDownloadId })).catch(() => null)
    }
    removeQueueItem(item.id)
  }

  function clearWhere(test: (i: TransferItem) => boolean): void {
    for (const item of queue.value.filter(test)) clearFinishedItem(item)
  }
  const clearCompleted = () => clearWhere((i) => i.status === 'completed' || i.status === 'skipped')
  const clearFailed = () => clearWhere((i) => i.status === 'failed')
  const clearFinished = () => clearWhere((i) => isFinished(i.status))
  const clearAll = clearFinished

  async function showInFolder(item: TransferItem): Promise<void> {
    if (!item.localPath) return
    try {
      await revealPath(item.localPath)
    } catch (error) {
      console.error('Failed to reveal file in folder:', error)
    }
  }

  async function copyShareLink(item: TransferItem): Promise<void> {
    if (!item.shareUrl) return
    try {
      await copyText(item.shareUrl)
    } catch (error) {
      console.error('Failed to copy to clipboard:', error)
    }
  }

  return {
    queue,
    collisionModalOpen,
    collisionConflicts,
    isTransferring,
    isUploading,
    isDownloading,
    activeCount,
    activeUploadsCount,
    activeDownloadsCount,
    totalProgress,
    currentUploadSpeed,
    currentDownloadSpeed,
    addFiles,
    addPaths,
    downloadFile,
    downloadFolder,
    downloadEntries,
    downloadAsZip,
    processQueue,
    cancelTransfer,
    cancelAll,
    retryTransfer,
    removeQueueItem,
    clearFinishedItem,
    clearCompleted,
    clearFailed,
    clearFinished,
    clearAll,
    checkBatchCompletion,
    showInFolder,
    copyShareLink,
    formatBytes: formatSize,
    notifyTransferComplete,
    askCollision,
    resolveCollision,
    trackRemoteDownload,
    trackLocalRemoteDownload,
    cancellationSignal,
  }
})

// Code that loads this store on first use finds it through ./lazy.
registerLazyStore('uploader', useUploaderStore)
