// Links of the daemon's hosts are downloaded on this machine by the local
// media daemon, then uploaded into the drive and the downloaded file removed.
// Each link is one transfer item; links run one after the other.

import { formatBytes } from '../drive/helpers'
import { LOCAL_IMPORT_ID_PREFIX } from '../transfers/queue'
import { randomBase36, randomUuid } from '../random'

export const LOG_PREFIX = '[LocalDownloader]'
export const POLL_INTERVAL_MS = 400
export const WEB_IMPORTS_FOLDER_NAME = 'Web Imports'

/** The transfer item fields this runner writes. */
export interface LocalImportItem {
  id: string
  name: string
  size: number
  transferredBytes: number
  progress: number
  speed: string
  speedBytesPerSec: number
  status: string
  direction: 'download'
  phase: 'downloading' | 'uploading'
  localTaskId: string | null
  remoteSourceUrl: string
  targetFolderName: string
  error?: string | null
  completedAt?: number | null
}

export interface UploadRequest {
  source: { localPath: string; size: number; name: string }
  targetFolderId: string | number | null
  isVault: boolean
  signal: AbortSignal
  onProgress: (sent: number, total: number, speed: number) => void
}

export type UploadFile = (request: UploadRequest) => Promise<unknown>

export interface PathInfo {
  isFile: boolean
  isDirectory: boolean
  isSymlink: boolean
  size: number
  nlink?: number
}

export interface RunnerDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>
  /** Status of the path itself, not of what a link points to. */
  lstat: (path: string) => Promise<PathInfo>
  remove: (path: string) => Promise<unknown>
  /** The user's temporary folder, where the daemon keeps its downloads. */
  tempDir: () => Promise<string>
  uploadFile: UploadFile
  queue: {
    trackLocalRemoteDownload: (record: { id: string; title: string; url: string; localTaskId?: string | null; targetFolderName: string }) => LocalImportItem
    /** The item's cancellation signal: cancelling it in the queue aborts what runs for it. */
    cancellationSignal: (id: string) => AbortSignal
    notifyTransferComplete: (title: string, body: string) => unknown
  }
  refreshOpenFolder: () => Promise<unknown>
  sleep?: (ms: number) => Promise<void>
  log?: (...args: unknown[]) => void
}

export interface RunnerOptions {
  quality?: string | null
  limit?: number | null
}

interface TaskStatus {
  status?: string
  current_file?: string | null
  total_bytes?: number | null
  bytes_written?: number | null
  speed?: number | null
  file_path?: string | null
  error_message?: string | null
}

/** A failing command: its own text is not shown on the item. */
class CommandFailure extends Error {}

export class UnsafeDownloadPath extends Error {}

export const UNSAFE_PATH_TEXT = 'The local downloader reported a file outside its download folder; nothing was uploaded.'

export function localImportId(): string {
  const uuid = randomUuid()
  return uuid ? `${LOCAL_IMPORT_ID_PREFIX}${uuid}` : `${LOCAL_IMPORT_ID_PREFIX}${Date.now()}-${randomBase36().slice(0, 7)}`
}

/** The address's last path segment without its query, else the whole address. */
export function titleFromAddress(address: string): string {
  const withoutQuery = address.split(/[?#]/)[0]
  const segment = withoutQuery.replace(/\/+$/, '').split('/').pop() ?? ''
  const afterScheme = /^[a-z]+:\/\/[^/]*$/i.test(withoutQuery.replace(/\/+$/, ''))
  return segment && !afterScheme ? segment : address
}

/** The downloaded file's name: its path's last segment, backslashes read as slashes. */
export function nameFromPath(path: string): string {
  const segment = path.replace(/\\/g, '/').split('/').pop()
  return segment || 'media.mp4'
}

function lexicalSegments(path: string): string[] | null {
  if (!path.startsWith('/') || path.includes('\0')) return null
  const parts = path.split('/').filter((p) => p !== '')
  if (parts.some((p) => p === '.' || p === '..')) return null
  return parts
}

/**
 * Accepts the daemon's reported file only when it is a regular file (not a
 * link, not a second name of another file) below the temporary folder,
 * reached through real folders only. Anything else could name a file of the
 * user's that would then be uploaded and deleted. Answers the file's size.
 */
export async function acceptDownloadedPath(path: string, deps: Pick<RunnerDeps, 'lstat' | 'tempDir'>): Promise<number> {
  const root = lexicalSegments((await deps.tempDir()).replace(/\/+$/, '') || '/')
  const parts = lexicalSegments(path)
  if (!root || !parts || parts.length <= root.length || root.some((p, i) => parts[i] !== p)) throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
  let current = root.length ? '/' + root.join('/') : ''
  for (let i = root.length; i < parts.length; i++) {
    current += '/' + parts[i]
    let info: PathInfo
    try {
      info = await deps.lstat(current)
    } catch {
      throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
    }
    const last = i === parts.length - 1
    if (info.isSymlink) throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
    if (!last && !info.isDirectory) throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
    if (last && (!info.isFile || (typeof info.nlink === 'number' && info.nlink !== 1))) throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
    if (last) return info.size
  }
  throw new UnsafeDownloadPath(UNSAFE_PATH_TEXT)
}

function isCancellation(error: unknown, signal: AbortSignal): boolean {
  if (signal.aborted) return true
  const e = error as { name?: string; message?: string; code?: string } | null
  return !!e && (e.name === 'AbortError' || e.name === 'CanceledError' || e.code === 'ERR_CANCELED' || e.message === 'Transfer cancelled')
}

function speedText(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`
}

/**
 * Starts the local imports of `addresses` and returns at once; the items in
 * the queue tell how each went. Never raises.
 */
export function runLocalImports(addresses: readonly string[], targetFolderId: string | number | null, isVault: boolean, options: RunnerOptions, deps: RunnerDeps): Promise<void> {
  return (async () => {
    for (const address of addresses) {
      if (!address || !address.trim()) continue
      try {
        await runOne(address, targetFolderId, isVault, options, deps)
      } catch (error) {
        ;(deps.log ?? console.error)(LOG_PREFIX, 'Unexpected failure:', String(error))
      }
    }
  })()
}

async function runOne(address: string, targetFolderId: string | number | null, isVault: boolean, options: RunnerOptions, deps: RunnerDeps): Promise<void> {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)))
  const log = deps.log ?? console.warn
  const command = async <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    try {
      return await deps.invoke<T>(cmd, args)
    } catch (error) {
      log(LOG_PREFIX, `${cmd} failed:`, String(error))
      throw new CommandFailure(String(error))
    }
  }
  const dropTask = (taskId: string | null) => {
    if (taskId) return deps.invoke('cancel_local_download', { taskId }).catch(() => undefined)
  }

  const item = deps.queue.trackLocalRemoteDownload({ id: localImportId(), title: titleFromAddress(address), url: address, targetFolderName: WEB_IMPORTS_FOLDER_NAME })
  const signal = deps.queue.cancellationSignal(item.id)
  const cancelled = () => item.status === 'cancelled' || signal.aborted
  let filePath: string | null = null
  let downloaded: string | null = null
  try {
    const started = await command<{ task_id?: unknown; task_ids?: unknown[] }>('start_local_download', {
      value: address,
      quality: options.quality || 'best',
      limit: options.limit || 0,
    })
    const rawId = started?.task_id ?? (Array.isArray(started?.task_ids) ? started.task_ids[0] : undefined)
    if (rawId === undefined || rawId === null || rawId === '') throw new Error('Failed to obtain task ID from local downloader')
    item.localTaskId = String(rawId)

    const stopIfCancelled = async () => {
      if (!cancelled()) return false
      item.status = 'cancelled'
      await dropTask(item.localTaskId)
      return true
    }
    for (;;) {
      await sleep(POLL_INTERVAL_MS)
      if (await stopIfCancelled()) return
      const task = await command<TaskStatus>('get_local_task_status', { taskId: item.localTaskId })
      if (await stopIfCancelled()) return
      const state = task?.status
      if (state === 'downloading') {
        item.phase = 'downloading'
        item.status = 'transferring'
        if (task.current_file) item.name = task.current_file
        if ((task.total_bytes ?? 0) > 0) item.size = task.total_bytes!
        if (typeof task.bytes_written === 'number') item.transferredBytes = task.bytes_written
        if (item.size > 0 && item.transferredBytes > 0) item.progress = Math.min(99, Math.round((item.transferredBytes / item.size) * 100))
        if ((task.speed ?? 0) > 0) {
          item.speedBytesPerSec = task.speed!
          item.speed = speedText(task.speed!)
        }
      } else if (state === 'completed') {
        filePath = task.file_path || null
        if (task.current_file) item.name = task.current_file
        break
      } else if (state === 'failed') {
        throw new Error(task.error_message || 'Local download failed')
      } else if (state === 'canceled') {
        item.status = 'cancelled'
        return
      }
    }

    if (!filePath) throw new Error('No downloaded media file found on disk')
    item.phase = 'uploading'
    item.progress = 0
    item.speed = ''
    item.speedBytesPerSec = 0
    item.transferredBytes = 0
    let size: number
    try {
      size = await acceptDownloadedPath(filePath, deps)
    } catch (error) {
      if (error instanceof UnsafeDownloadPath) log(LOG_PREFIX, 'Refused the reported file:', filePath)
      throw error
    }
    downloaded = filePath
    item.name = nameFromPath(filePath)
    item.size = size

    await deps.uploadFile({
      source: { localPath: filePath, size, name: item.name },
      targetFolderId,
      isVault,
      signal,
      onProgress: (sent, total, speed) => {
        item.transferredBytes = sent
        if (total > 0) {
          item.size = total
          item.progress = Math.min(100, Math.round((sent / total) * 100))
        }
        item.speedBytesPerSec = speed > 0 ? speed : 0
        item.speed = speed > 0 ? speedText(speed) : ''
      },
    })

    await purge(filePath, deps, log)
    downloaded = null
    item.status = 'completed'
    item.progress = 100
    item.completedAt = Date.now()
    item.speed = ''
    item.speedBytesPerSec = 0
    deps.queue.notifyTransferComplete('Download Complete', `${item.name} saved to Drive`)
    await dropTask(item.localTaskId)
    await deps.refreshOpenFolder().catch(() => undefined)
  } catch (error) {
    if (isCancellation(error, signal) || item.status === 'cancelled') {
      // A cancelled import leaves nothing behind on this machine either.
      item.status = 'cancelled'
      item.error = 'Transfer cancelled'
      if (downloaded) await purge(downloaded, deps, log)
      await dropTask(item.localTaskId)
      return
    }
    item.status = 'failed'
    item.error = error instanceof CommandFailure ? 'Download failed' : (error as Error)?.message || 'Download failed'
    item.speed = ''
    item.speedBytesPerSec = 0
  }
}

async function purge(path: string, deps: Pick<RunnerDeps, 'remove'>, log: (...args: unknown[]) => void): Promise<void> {
  try {
    await deps.remove(path)
  } catch (error) {
    log(LOG_PREFIX, 'Could not purge temp file:', String(error))
  }
}
