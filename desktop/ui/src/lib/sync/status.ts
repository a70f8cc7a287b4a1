// The one-line state of sync that the pill, the tray and the activity view
// show. The order is the order of urgency: an alert must never hide behind a
// pause, a pause behind conflicts, conflicts behind a running pass; and
// nothing held back ever hides behind "Up to date".

export type SyncStatusColor = 'slate' | 'amber' | 'rose' | 'sky' | 'emerald'

export interface SyncStatusFacts {
  syncEnabled: boolean
  hasMassDeletionAlert: boolean
  isPaused: boolean
  conflictCount: number
  isSyncing: boolean
  pendingCount: number
  /** What sync holds back: while anything is, sync is never "up to date". */
  attentionCount?: number
}

export interface SyncStatusText {
  key: string
  args?: { count: number }
  color: SyncStatusColor
}

export function syncStatusOf(s: SyncStatusFacts): SyncStatusText {
  if (!s.syncEnabled) return { key: 'sync.status.disabled', color: 'slate' }
  if (s.hasMassDeletionAlert) return { key: 'sync.status.safety_pause', color: 'amber' }
  if (s.isPaused) return { key: 'tray.status.paused', color: 'amber' }
  if (s.conflictCount > 0) return { key: 'sync.status.conflicts', args: { count: s.conflictCount }, color: 'rose' }
  if (s.isSyncing) return { key: 'sync.status.syncing', args: { count: s.pendingCount }, color: 'sky' }
  if (s.attentionCount) return { key: 'sync_attention.status', args: { count: s.attentionCount }, color: 'amber' }
  return { key: 'sync.status.up_to_date', color: 'emerald' }
}

/** Text classes of each colour role (the light scheme darkens these shades). */
export const STATUS_TEXT_CLASS: Record<SyncStatusColor, string> = {
  slate: 'text-slate-400',
  amber: 'text-amber-200',
  rose: 'text-rose-300',
  sky: 'text-sky-300',
  emerald: 'text-emerald-300',
}

/** Why Sync Now would start no pass: the engine passes quietly in these states. */
export type SyncNowHold = 'off' | 'paused' | 'no_folder'

export function syncNowHold(s: { syncEnabled: boolean; isPaused: boolean; syncRoot: string | null; folderPairs: ReadonlyArray<{ enabled?: boolean }> }): SyncNowHold | null {
  if (!s.syncEnabled) return 'off'
  if (s.isPaused) return 'paused'
  if (!s.syncRoot && !s.folderPairs.some((p) => p.enabled !== false)) return 'no_folder'
  return null
}
