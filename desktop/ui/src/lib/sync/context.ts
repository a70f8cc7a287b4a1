// What the orchestration hands the executor and the transfers: the ports,
// the record, the boards the views read, and the pass a job belongs to.

import type { AttentionBoard } from './attention'
import type { SyncManifestManager } from './manifest'
import type { DrivePort, NativePort, SyncFs, TransferPort } from './ports'
import type { ConflictStrategy, FolderPair, Id, SyncDirection, SyncManifestEntry } from './types'

export interface SyncTask {
  id: string
  relativePath: string
  direction: 'download' | 'upload'
  progress: number
  totalBytes: number
  transferredBytes: number
  speedBytesPerSec: number
  speedFormatted: string
  status: 'syncing' | 'completed' | 'failed'
  retryCount: number
  error?: string
}

export interface SyncConflict {
  id: string
  relativePath: string
  pairId?: string | null
  remoteId: Id
  remoteName: string
  remoteSize: number
  remoteUpdatedAt: string
  localPath: string
  localSize: number
  localMtime: number
  conflictedLocalPath: string
  detectedAt: number
}

export interface TreeContext {
  kind: 'root' | 'pair'
  /** "root", or the folder pair's id. */
  id: string
  base: string
  pair?: FolderPair
  remoteRootId: Id | null
  direction: SyncDirection
  /** Where each scanned item really is on disk, by key (a name on disk may be in decomposed form). */
  localPaths?: ReadonlyMap<string, string>
}

/** The pass a job runs in. Once it ended (a root change, the watchdog, the engine dropped), nothing it does is recorded. */
export interface PassScope {
  readonly signal: AbortSignal
  live(): boolean
  /** Something happened: the watchdog's clock starts again. */
  progress(): void
}

/** Outside any pass (a conflict the user resolves): always recorded. */
export const RESTING: PassScope = { signal: new AbortController().signal, live: () => true, progress: () => {} }

export interface SyncCore {
  fs: SyncFs
  drive: DrivePort
  transfers: TransferPort
  native: NativePort
  manifest: SyncManifestManager
  now(): number
  retryDelayMs: number
  taskLingerMs: number
  tasks: Map<string, SyncTask>
  controllers: Map<string, AbortController>
  conflicts: Map<string, SyncConflict>
  attention: AttentionBoard
  isPaused(): boolean
  strategy(): ConflictStrategy
  maxConcurrent(): number
  notify(save?: boolean): void
}

export class PausedError extends Error {
  constructor() {
    super('Sync paused or cancelled')
  }
}

export const parentOf = (key: string) => {
  const i = key.lastIndexOf('/')
  return i < 0 ? '' : key.slice(0, i)
}
export const baseName = (key: string) => key.slice(key.lastIndexOf('/') + 1)

export function keyOf(tree: TreeContext, key: string): string {
  return tree.kind === 'root' ? key : `pair:${tree.id}:${key}`
}

/** The local path of a key: where the scan found it, else below its parent's real path. */
export function absolute(tree: TreeContext, key: string): string {
  const found = tree.localPaths?.get(key)
  if (found) return found
  const parent = parentOf(key)
  if (!parent) return `${tree.base}/${key}`
  return `${absolute(tree, parent)}/${baseName(key)}`
}

/** The drive folder a new item under `key` goes into; undefined when its folder is not on the drive yet. */
export function parentIdFor(core: SyncCore, tree: TreeContext, key: string): Id | null | undefined {
  const parent = parentOf(key)
  if (parent === '') return tree.remoteRootId
  const e = core.manifest.getEntry(keyOf(tree, parent))
  return e && e.isFolder && e.remoteId !== null && e.remoteId !== undefined ? e.remoteId : undefined
}

/** Records an entry, unless the pass it belongs to has ended. */
export function record(core: SyncCore, scope: PassScope, entry: SyncManifestEntry): void {
  if (!scope.live()) return
  core.manifest.setEntry(entry)
  scope.progress()
}

export function unrecord(core: SyncCore, scope: PassScope, key: string): void {
  if (!scope.live()) return
  core.manifest.removeEntry(key)
  scope.progress()
}

export function messageOf(error: unknown, fallback = 'Sync failed'): string {
  return error instanceof Error && error.message ? error.message : typeof error === 'string' && error ? error : fallback
}

/** The exact facts of a local file, as the record keeps them. */
export function factsOf(local: { size: number; mtime: number; mtimeNs?: string; ctimeNs?: string; ino?: string }, now: number) {
  return {
    localMtime: local.mtime,
    localSize: local.size,
    mtimeNs: local.mtimeNs,
    ctimeNs: local.ctimeNs,
    ino: local.ino,
    recordedAt: now,
  }
}

export async function runBounded<T>(items: T[], limit: number, job: (item: T) => Promise<void>): Promise<void> {
  let next = 0
  let failure: unknown = null
  const worker = async () => {
    while (next < items.length && failure === null) {
      const item = items[next++]
      try {
        await job(item)
      } catch (error) {
        failure ??= error
      }
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, Math.min(limit, items.length)) }, worker))
  if (failure !== null) throw failure
}

/** A limit shared by jobs started from anywhere: at most `limit` of them run at once, the rest wait their turn. */
export function gate(limit: number): <T>(job: () => Promise<T>) => Promise<T> {
  let running = 0
  const waiting: (() => void)[] = []
  return async (job) => {
    // A finished job hands its place straight to the next waiting one.
    if (running >= limit) await new Promise<void>((resume) => waiting.push(resume))
    else running++
    try {
      return await job()
    } finally {
      const next = waiting.shift()
      if (next) next()
      else running--
    }
  }
}
