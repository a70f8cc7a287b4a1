// Shapes shared by the sync engine's units: the stored record, the local scan
// and the remote listing.

export type Id = number | string

export type SyncMode = 'all' | 'selective'
export type ConflictStrategy = 'keep_both' | 'prefer_cloud' | 'prefer_local'
export type SyncDirection = 'two_way' | 'upload_only' | 'download_only'

export interface SafetyBrakeSettings {
  enabled: boolean
  maxDeletedFilesThreshold: number
  maxDeletedPercentThreshold: number
}

export interface FolderPair {
  id: string
  localPath: string
  remoteFolderId: Id | null
  remoteFolderName: string
  syncDirection: SyncDirection
  enabled: boolean
  lastSyncedAt: number | null
  status: 'idle' | 'syncing' | 'error'
  itemCount: number
  errorMessage: string | null
}

export interface SyncManifestEntry {
  relativePath: string
  pairId?: string | null
  remoteId: Id | null
  remoteParentId: Id | null
  isFolder: boolean
  localMtime: number
  localSize: number
  remoteUpdatedAt?: string
  status: 'synced' | 'error'
  lastSyncedAt?: number
  errorMessage?: string
  /** The SHA-256 of the content last synced (files). */
  hash?: string | null
  /** Exact local modification and change times ("seconds.nanoseconds") and inode, when last synced. */
  mtimeNs?: string
  ctimeNs?: string
  ino?: string
  /** When the local facts above were taken: a file changed within the tolerance of this moment is hashed again. */
  recordedAt?: number
  /** A replacement of the drive entry in progress, finished by the next pass. */
  replacing?: Replacement
}

/**
 * A local edit replacing its drive entry: the new content goes up beside the
 * old entry, the old entry goes to the drive's trash, the new one takes the
 * name. Recorded before the first step; whatever step was reached, the next
 * pass finishes the rest.
 */
export interface Replacement {
  oldId: Id
  /** Known once the upload answered. */
  newId?: Id | null
  /** The name the new entry must end up with, and its folder. */
  name: string
  parentId: Id | null
  /** The content being sent, to find the new entry when its answer was lost. */
  hash?: string | null
}

export interface SyncManifest {
  version: 1
  syncEnabled: boolean
  syncRootPath: string | null
  syncMode: SyncMode
  selectedFolderIds: Id[]
  folderPairs: FolderPair[]
  ignorePatterns: string[]
  conflictStrategy: ConflictStrategy
  wizardCompleted: boolean
  maxConcurrentTransfers: number
  safetyBrake: SafetyBrakeSettings
  lastFullSyncAt: number | null
  entries: Record<string, SyncManifestEntry>
  /** The account the entries were recorded for; entries of another account are never trusted. */
  accountId?: string | null
  /** The root the entries were recorded under. */
  entriesRoot?: string | null
  /** When this copy was written (ms, rising with every save): of two copies, the newer is read. */
  savedAt?: number
}

export interface LocalScanItem {
  absolutePath: string
  /** The path in the tree, in the composed (NFC) form the drive keeps names in. */
  relativePath: string
  isFolder: boolean
  size: number
  mtime: number
  mtimeNs?: string
  ctimeNs?: string
  ino?: string
  /** The badge the file carries now, when the listing told it. */
  badge?: string
}

/** A drive entry as the service lists it; only the members the engine reads. */
export interface DriveEntry {
  id: Id
  name: string
  type?: string
  extension?: string | null
  size?: number
  parent_id?: Id | null
  updated_at?: string
  folders_count?: number
  files_count?: number
  download_url?: string
  [key: string]: unknown
}

export interface RemoteTreeItem {
  entry: DriveEntry
  relPath: string
}

export interface ScanResult {
  items: LocalScanItem[]
  /** Paths (relative, normalised) whose contents or status could not be read: neither present nor absent. */
  unknown: string[]
  /** Paths that two local names share once composed (NFC): neither can be synced under it. */
  clashes?: string[]
  /** The user's ignore patterns the scan ran under: every item listed passed them. */
  patterns?: readonly string[]
}
