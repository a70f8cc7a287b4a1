// The engine's edges: the local file system, the drive, and transfers. The
// page serves them through the shell's bridge and the service client; tests
// and benchmarks serve them with Node's file system and the same client.

import type { DriveEntry, Id } from './types'

export interface FsEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
  /** When the listing carries them: the entry's own size and modification time. */
  size?: number
  mtime?: number
  /** When the listing carries them: exact times and the inode (see LocalScanItem). */
  mtimeNs?: string
  ctimeNs?: string
  ino?: string
  badge?: string
}

export interface FsStat {
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
  size: number
  /** Milliseconds since the epoch, or null when the system gives none. */
  mtime: number | null
  mtimeNs?: string
  ctimeNs?: string
  ino?: string
}

export interface SyncFs {
  readDir(path: string): Promise<FsEntry[]>
  stat(path: string): Promise<FsStat>
  lstat(path: string): Promise<FsStat>
  mkdir(path: string): Promise<void>
  /** Removes a file, or an empty folder. Only for the engine's own files: a user's file goes to `trash`. */
  remove(path: string): Promise<void>
  /** Moves a file or folder to the user's trash, whole; fails and leaves it when there is no trash for it. */
  trash(path: string): Promise<void>
  /** The SHA-256 of a file's content, in lower-case hexadecimal, computed off the page's thread. */
  hash(path: string): Promise<string>
  /** As `hash`, with the size and modification time (ms) the file had throughout; fails for a file that changed meanwhile. */
  hashWithStatus?(path: string): Promise<{ hash: string; size: number; mtime: number }>
  rename(from: string, to: string): Promise<void>
  readText(path: string): Promise<string>
  writeText(path: string, text: string): Promise<void>
  readBytes(path: string): Promise<Uint8Array>
  writeBytes(path: string, data: Uint8Array): Promise<void>
}

export interface ListingPage {
  folders: DriveEntry[]
  files: DriveEntry[]
  hasMore: boolean
  /** The number of pages, when the answer tells it: the rest can then be asked for at once. */
  lastPage?: number
}

export interface DrivePort {
  /** One page of a folder's listing (null is the drive's root). Throws on failure. */
  listPage(folderId: Id | null, page: number): Promise<ListingPage>
  createFolder(name: string, parentId: Id | null): Promise<DriveEntry>
  /** Moves entries into a folder, keeping their names; gives them as they are now. */
  move(ids: Id[], parentId: Id | null): Promise<DriveEntry[]>
  /** Renames (and with a parent, moves) one entry; gives the entry as it is now. */
  update(id: Id, changes: { name?: string; parentId?: Id | null }): Promise<DriveEntry>
  /** Moves entries to the drive's trash. */
  trash(ids: Id[]): Promise<void>
}

export interface TransferProgress {
  transferred: number
  total: number
}

export interface UploadRequest {
  localPath: string
  /** Size and modification time (ms) as the scan saw the file. */
  size: number
  mtime: number
  /** The file's SHA-256 at that size and time, when known. */
  hash?: string
  name: string
  parentId: Id | null
  relativePath: string
  signal: AbortSignal
  onProgress(progress: TransferProgress): void
  /**
   * Asks the transfer to set this badge itself once the drive holds the
   * content, in the call that sends it (a small file), and to hand over the
   * file's status read after it. `done` is not called when it set none.
   */
  badge?: { status: 'synced'; done(status: FsStat): void }
}

export interface TransferPort {
  /** Uploads a file; a taken name is kept and the new entry gets another one. Gives the new entry, or null when skipped. */
  upload(request: UploadRequest): Promise<DriveEntry | null>
  /** True when an upload of a file this size hashes it itself, in the call that sends it (nothing to hash ahead). */
  hashesItself?(size: number): boolean
  /** Writes the file's contents to `targetPath` (the caller chose a temporary name); gives the bytes written. */
  download(entry: DriveEntry, targetPath: string, signal: AbortSignal, onProgress: (p: TransferProgress) => void): Promise<number>
}

/** Badges and sync-root registration; never fail towards the engine. */
export interface NativePort {
  setSyncBadge(path: string, status: 'syncing' | 'synced' | 'conflict' | 'none'): Promise<void>
  /** Sets the badge and gives the path's own status after it, in one call; null when it cannot (the engine then asks `fs`). */
  setSyncBadgeWithStatus?(path: string, status: 'syncing' | 'synced' | 'conflict' | 'none'): Promise<FsStat | null>
  registerSyncRoot(path: string): Promise<void>
  unregisterSyncRoot(path: string): Promise<void>
}
