// What the sync views read from and ask of the `sync` store. The store is
// checked against it where it is handed out, so a renamed field fails the
// build rather than a view.
import { useSyncStore } from '../../stores/sync'
import type { SyncStatusColor } from '../../lib/sync/status'

export type FolderId = string | number

export interface SyncTaskView {
  id: string
  relativePath: string
  direction: 'download' | 'upload'
  progress: number
  status: string
}

export interface SyncConflictView {
  id: string
  relativePath: string
  remoteSize: number
  remoteUpdatedAt: string
  localSize: number
  localMtime: number
}

export interface MassDeletionAlertView {
  id: string
  count: number
  files?: number
  folders?: number
  deletedPaths: string[]
  targetRoot: string
}

export interface SyncStatsView {
  totalSyncedFiles: number
  totalSyncedFolders: number
  totalSyncedBytes: number
  pendingCount: number
  currentSpeed: string
  isPaused: boolean
  isSyncing: boolean
  attentionCount?: number
}

export interface AttentionItemView {
  tree: string
  path: string
  kind: string
  detail?: string
}

export interface SyncView {
  syncEnabled: boolean
  syncRoot: string | null
  syncMode: string
  selectedFolderIds: FolderId[]
  activeTasks: SyncTaskView[]
  conflicts: SyncConflictView[]
  attention: AttentionItemView[]
  folderPairs: { id: string; localPath: string }[]
  stats: SyncStatsView
  massDeletionAlert: MassDeletionAlertView | null
  isWizardOpen: boolean
  isSyncing: boolean
  isPaused: boolean
  hasConflicts: boolean
  hasMassDeletionAlert: boolean
  statusLabel: string
  statusColor: SyncStatusColor
  engine: { getManifestManager(): { getManifest(): { lastFullSyncAt: number | null } } }
  getDefaultSyncRootPath(): Promise<string | null>
  /** False when another account of this machine syncs the folder; it is then not taken. */
  setSyncRoot(path: string | null): Promise<boolean>
  clearSyncRoot(): Promise<boolean>
  folderOfOtherAccount(path: string | null | undefined): boolean
  browseFolder(startPath?: string): Promise<string | null>
  setSyncEnabled(enabled: boolean): void
  setSyncMode(mode: 'all' | 'selective'): void
  setSelectedFolderIds(ids: FolderId[]): void
  addFolderPair(localPath: string, remoteFolderId: FolderId | null, remoteFolderName: string, direction?: string, enabled?: boolean): unknown
  closeSetupWizard(): void
  completeSetupWizard(): void
  confirmMassDeletion(alertId: string): Promise<void>
  cancelMassDeletion(alertId: string): void
  triggerSyncNow(): Promise<void> | void
  pauseSync(): void
  togglePauseResume(): void
  resolveConflict(id: string, choice: 'cloud' | 'local' | 'both'): Promise<void>
}

export const useSyncView = (): SyncView => useSyncStore()
