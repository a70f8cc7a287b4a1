// Plain rules of the transfer queue: item ids, texts of time left and of
// partial imports, batch summaries, and which service-given names may become
// local paths.

export type TransferStatus = 'queued' | 'transferring' | 'completed' | 'partial' | 'skipped' | 'failed' | 'cancelled'

export const FINISHED: ReadonlySet<TransferStatus> = new Set(['completed', 'partial', 'skipped', 'failed', 'cancelled'])

export function isFinished(status: TransferStatus): boolean {
  return FINISHED.has(status)
}

/** Ids of the web imports the local daemon downloads begin with this. */
export const LOCAL_IMPORT_ID_PREFIX = 'local-remote-'

/**
 * A web import the local daemon downloads. The import flow drives it; the
 * queue has no way to start it again.
 */
export function isLocalImport(item: { id: string; localTaskId?: unknown }): boolean {
  return item.localTaskId !== undefined || item.id.startsWith(LOCAL_IMPORT_ID_PREFIX)
}

export function transferId(prefix: string): string {
  const uuid = globalThis.crypto?.randomUUID
  if (typeof uuid === 'function') return `${prefix}-${uuid.call(globalThis.crypto)}`
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 9).padEnd(7, '0')}`
}

/** "42s", "3m 5s", "2h 10m"; none when the speed or the bytes left are not positive. */
export function timeLeft(remainingBytes: number, bytesPerSecond: number): string | undefined {
  if (!(bytesPerSecond > 0) || !(remainingBytes > 0)) return undefined
  const s = Math.round(remainingBytes / bytesPerSecond)
  if (s < 60) return `${s}s`
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`
}

export function partialText(record: { completed_items?: number; total_items?: number; failed_items?: number }): string | undefined {
  if (!record.total_items || !record.failed_items) return undefined
  return `${record.completed_items ?? 0} of ${record.total_items} saved · ${record.failed_items} unavailable`
}

/**
 * A path below a chosen folder, from a name the service gave ("Folder/sub/x").
 * Backslashes count as separators and leading ones are dropped; a name with an
 * empty, "." or ".." segment, or a NUL, gives null, so nothing a service says
 * can place a file outside the folder the user chose.
 */
export function safeRelativePath(name: unknown): string | null {
  if (typeof name !== 'string') return null
  const text = name.replace(/\\/g, '/').replace(/^\/+/, '')
  if (text === '' || text.includes('\0')) return null
  const segments = text.split('/')
  if (segments.some((s) => s === '' || s === '.' || s === '..')) return null
  return segments.join('/')
}

/** One file name from a service-given name; separators and NUL become "_". */
export function safeFileName(name: unknown, fallback = 'download'): string {
  const text = typeof name === 'string' ? name.replace(/[/\\\0]/g, '_').trim() : ''
  return text === '' || text === '.' || text === '..' ? fallback : text
}

export function joinPath(folder: string, relative: string): string {
  return folder.replace(/\/+$/, '') + '/' + relative
}

export interface BatchCounts {
  uploaded: number
  skipped: number
  failed: number
  cancelled: number
}

export function countBatch(statuses: TransferStatus[]): BatchCounts {
  const counts = { uploaded: 0, skipped: 0, failed: 0, cancelled: 0 }
  for (const s of statuses) {
    if (s === 'completed') counts.uploaded++
    else if (s === 'skipped') counts.skipped++
    else if (s === 'failed') counts.failed++
    else if (s === 'cancelled') counts.cancelled++
  }
  return counts
}

const IMAGE = /\.(jpe?g|png|gif|webp|bmp|svg|tiff|heic|avif)$/i

export function isPreviewableImage(path: string): boolean {
  return IMAGE.test(path)
}
