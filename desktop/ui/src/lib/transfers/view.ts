// What the transfers view shows for the queue: counts, rows per filter, the
// icon kind, badge and progress figures of one row.

import type { TransferItem } from '../../stores/uploader'
import { isFinished, isLocalImport } from './queue'

export type TransferFilter = 'all' | 'uploading' | 'downloading' | 'completed' | 'failed'

const activeStatus = (i: TransferItem) => i.status === 'transferring' || i.status === 'queued'
const doneStatus = (i: TransferItem) => i.status === 'completed' || i.status === 'skipped' || i.status === 'partial'

export function transferCounts(queue: TransferItem[]) {
  return {
    completed: queue.filter((i) => i.status === 'completed' || i.status === 'skipped').length,
    partial: queue.filter((i) => i.status === 'partial').length,
    finished: queue.filter((i) => isFinished(i.status)).length,
    failed: queue.filter((i) => i.status === 'failed').length,
    active: queue.filter(activeStatus).length,
    uploads: queue.filter((i) => i.direction === 'upload' && activeStatus(i)).length,
    downloads: queue.filter((i) => i.direction === 'download' && activeStatus(i)).length,
  }
}

export function rowsFor(queue: TransferItem[], filter: TransferFilter): TransferItem[] {
  switch (filter) {
    case 'uploading':
      return queue.filter((i) => i.direction === 'upload' && activeStatus(i))
    case 'downloading':
      return queue.filter((i) => i.direction === 'download' && activeStatus(i))
    case 'completed':
      return queue.filter(doneStatus)
    case 'failed':
      return queue.filter((i) => i.status === 'failed')
    default:
      return queue
  }
}

export type RowKind = 'web' | 'folder' | 'image' | 'video' | 'audio' | 'document' | 'code' | 'archive' | 'file'

const KINDS: Array<[RowKind, string[]]> = [
  ['image', ['jpg', 'jpeg', 'png', 'webp', 'gif', 'svg', 'bmp', 'avif', 'ico', 'tiff', 'heic', 'heif']],
  ['video', ['mp4', 'mov', 'mkv', 'webm', 'm4v', '3gp']],
  ['audio', ['mp3', 'wav', 'flac', 'm4a', 'ogg', 'aac']],
  ['document', ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx']],
  ['code', ['js', 'ts', 'vue', 'json', 'py', 'rs', 'go', 'php', 'html', 'css', 'sh', 'sql', 'md']],
  ['archive', ['zip', 'rar', 'tar', 'gz', '7z']],
]

export function isWebImport(item: TransferItem): boolean {
  return item.remoteDownloadId !== undefined || isLocalImport(item)
}

/** Retry is offered for what ended without success and can be started again. */
export function canRetry(item: TransferItem): boolean {
  return (item.status === 'failed' || item.status === 'partial' || item.status === 'cancelled') && !isLocalImport(item)
}

export function rowKind(item: TransferItem): RowKind {
  if (isWebImport(item)) return 'web'
  if (item.isFolder) return 'folder'
  const dot = item.name.lastIndexOf('.')
  const ext = dot >= 0 ? item.name.slice(dot + 1).toLowerCase() : ''
  return KINDS.find(([, list]) => list.includes(ext))?.[0] ?? 'file'
}

export type Badge = 'active' | 'completed' | 'partial' | 'skipped' | 'failed' | 'cancelled' | 'queued'

export function badgeOf(item: TransferItem): Badge {
  if (item.status === 'transferring') return 'active'
  if (item.status === 'completed' || item.status === 'partial' || item.status === 'skipped' || item.status === 'failed' || item.status === 'cancelled') return item.status
  return 'queued'
}

export interface ProgressFigures {
  /** Bytes transferred and the size, or just the bytes when the size is unknown. */
  transferred: number
  total: number | null
  percent: string
  pulsing: boolean
}

export function progressOf(item: TransferItem): ProgressFigures {
  const size = item.size > 0 ? item.size : 0
  const bytes = item.transferredBytes ?? (size ? Math.round((size * (item.progress || 0)) / 100) : 0)
  let percent: string
  if (item.status === 'completed' || item.status === 'partial' || item.status === 'skipped') percent = '100%'
  else if (size || item.progress) percent = `${item.progress || 0}%`
  else if (item.status === 'transferring') percent = 'streaming'
  else percent = '0%'
  return {
    transferred: bytes,
    total: size || (bytes ? null : 0),
    percent,
    pulsing: item.status === 'transferring' && !size && !item.progress,
  }
}

export function barClass(item: TransferItem): string {
  if (item.status === 'completed') return 'bg-emerald-500'
  if (item.status === 'partial' || item.status === 'skipped') return 'bg-amber-500'
  if (item.status === 'failed') return 'bg-rose-500'
  if (item.status === 'cancelled') return 'bg-slate-500'
  return 'bg-sky-500'
}
