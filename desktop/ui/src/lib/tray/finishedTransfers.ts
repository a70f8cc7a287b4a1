// The main window's finished transfers, as the tray popup's activity list
// needs them. The queue lives in the main window only; this short record in
// the shared local storage is how the other window sees what finished.
import { safeStorage } from '../storage'
import { ACTIVITY_LIMIT, type TransferLike } from './activity'

export const FINISHED_TRANSFERS_KEY = 'korvantis_finished_transfers'

/** The completed, non-folder transfers, newest first, in the record's fields only. */
export function finishedTransfers(queue: ReadonlyArray<TransferLike>): TransferLike[] {
  return queue
    .filter((t) => t.status === 'completed' && !t.isFolder)
    .map(({ id, name, size, status, direction, completedAt, localPath, shareUrl }) => ({
      id, name, size, status, direction, completedAt, localPath, shareUrl,
    }))
    .sort((a, b) => (b.completedAt ?? 0) - (a.completedAt ?? 0))
    .slice(0, ACTIVITY_LIMIT)
}

export function writeFinishedTransfers(queue: ReadonlyArray<TransferLike>): void {
  const next = JSON.stringify(finishedTransfers(queue))
  if (safeStorage.getItem(FINISHED_TRANSFERS_KEY) !== next) safeStorage.setItem(FINISHED_TRANSFERS_KEY, next)
}

export function readFinishedTransfers(): TransferLike[] {
  try {
    const parsed: unknown = JSON.parse(safeStorage.getItem(FINISHED_TRANSFERS_KEY) ?? '[]')
    if (!Array.isArray(parsed)) return []
    return parsed.filter(
      (t): t is TransferLike => !!t && typeof t === 'object' && typeof t.id === 'string' && typeof t.name === 'string',
    )
  } catch {
    return []
  }
}

export function clearFinishedTransfers(): void {
  safeStorage.removeItem(FINISHED_TRANSFERS_KEY)
}
