// The sync engine: triggers, passes, and the executor that carries out a
// plan. What a pass does is decided by the planner; this file only does it.

import { entryDisplayName, formatBytes } from '../drive/helpers'
import { randomBase36, randomUuid } from '../random'
import { sha256Bytes } from '../sha256'
import { normalizeRelativePath, ROOT_MARKER, SYNC_DIR, SyncManifestManager, trimTrailingSlashes } from './manifest'
import { isRemoteFolder, planPass, type Plan, type SyncAction } from './planner'
import type { DrivePort, NativePort, SyncFs, TransferPort } from './ports'
import { fetchRemoteTree } from './remote'
import { scanDirectory, TEMP_PREFIX } from './scan'
import { temporaryName } from '../transfers/temporaryName'
import type {
  ConflictStrategy,
  DriveEntry,
  FolderPair,
  Id,
  LocalScanItem,
  SafetyBrakeSettings,
  SyncManifestEntry,
  SyncMode,
} from './types'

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

export interface MassDeletionAlert {
  id: string
  count: number
  totalBefore: number
  deletedPaths: string[]
  targetRoot: string
  detectedAt: number
}

export interface SyncStats {
  totalSyncedFiles: number
  totalSyncedFolders: number
  totalSyncedBytes: number
  activeUploads: number
  activeDownloads: number
  pendingCount: number
  conflictCount: number
  errorCount: number
  isPaused: boolean
  isSyncing: boolean
  currentSpeed: string
  isSafetyBrakeActive: boolean
}

/** What the last pass of a tree held back, for the views. */
export interface PassReport {
  at: number
  outcome: Plan['kind'] | 'error'
  why?: string
  held: { key: string; why: string }[]
  refused: { path: string; name: string; why: string }[]
}

export interface SyncEnginePorts {
  fs: SyncFs
  drive: DrivePort
  transfers: TransferPort
  native: NativePort
  manifestManager?: SyncManifestManager
  now?: () => number
  /** The signed-in account, to which the manifest's entries are bound. */
  accountId?: () => string | null
  isUnderMaintenance?: () => boolean
  /** Wait before the n-th retry is this times n. */
  retryDelayMs?: number
  /** How long a finished task stays visible. */
  taskLingerMs?: number
}

class PausedError extends Error {
  constructor() {
    super('Sync paused or cancelled')
  }
}

export function makeId(prefix: string, now: () => number = Date.now): string {
  const uuid = randomUuid()
  return uuid ? `${prefix}-${uuid}` : `${prefix}-${now()}-${randomBase36().slice(0, 7)}`
}

/** "docs/report (Conflicted Copy 2026-03-14 9-5).txt" for docs/report.txt. */
export function conflictedCopyName(relativePath: string, at: Date): string {
  const slash = relativePath.lastIndexOf('/')
  const folder = slash < 0 ? '' : relativePath.slice(0, slash + 1)
  const last = relativePath.slice(slash + 1)
  const dot = last.lastIndexOf('.')
  const base = dot < 0 ? last : last.slice(0, dot)
  const ext = dot < 0 ? '' : last.slice(dot)
  const date = at.toISOString().slice(0, 10)
  return `${folder}${base} (Conflicted Copy ${date} ${at.getHours()}-${at.getMinutes()})${ext}`
}

// Larger moved files are trusted on name, size and time: reading them whole
// through the bridge would cost more than the upload a move saves.
const MOVE_CHECK_MAX_BYTES = 64 * 1024 * 1024

const toHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')

const REMOTE_EVENTS = ['file.created', 'file.updated', 'file.deleted', 'folder.created', 'folder.deleted', 'folder.moved']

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

interface TreeContext {
  kind: 'root' | 'pair'
  base: string
  pair?: FolderPair
  remoteRootId: Id | null
}

const parentOf = (key: string) => {
  const i = key.lastIndexOf('/')
  return i < 0 ? '' : key.slice(0, i)
}
const baseName = (key: string) => key.slice(key.lastIndexOf('/') + 1)

export class SyncEngine {
  readonly manifestManager: SyncManifestManager
  isReconciling = false
  isPaused = false
  activeTasks = new Map<string, SyncTask>()
  activeControllers = new Map<string, AbortController>()
  conflicts = new Map<string, SyncConflict>()
  activeMassDeletionAlert: MassDeletionAlert | null = null
  excludedRootFolderNames = new Set<string>()
  lastReports = new Map<string, PassReport>()
  private syncTimer: ReturnType<typeof setInterval> | null = null
  private localDebounceTimer: ReturnType<typeof setTimeout> | null = null
  private onStateChangeListeners = new Set<() => void>()
  private brakeOverride = false
  private currentPass: Promise<void> | null = null
  private readonly fs: SyncFs
  private readonly drive: DrivePort
  private readonly transfers: TransferPort
  private readonly native: NativePort
  private readonly now: () => number
  private readonly retryDelayMs: number
  private readonly taskLingerMs: number

  constructor(private readonly ports: SyncEnginePorts) {
    this.fs = ports.fs
    this.drive = ports.drive
    this.transfers = ports.transfers
    this.native = ports.native
    this.now = ports.now ?? Date.now
    this.retryDelayMs = ports.retryDelayMs ?? 600
    this.taskLingerMs = ports.taskLingerMs ?? 1500
    this.manifestManager = ports.manifestManager ?? new SyncManifestManager(null, { fs: ports.fs, now: this.now })
    const root = this.manifestManager.getSyncRoot()
    if (root) void this.native.registerSyncRoot(root)
  }

  // -- notification ---------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.onStateChangeListeners.add(listener)
    return () => this.onStateChangeListeners.delete(listener)
  }

  notify(save = true): void {
    if (save) this.manifestManager.save()
    for (const listener of this.onStateChangeListeners) {
      try {
        listener()
      } catch (error) {
        console.error('[SyncEngine] Error in listener callback:', error)
      }
    }
  }

  // -- settings -------------------------------------------------------------

  getManifestManager(): SyncManifestManager {
    return this.manifestManager
  }
  getSyncRoot(): string | null {
    return this.manifestManager.getSyncRoot()
  }
  setSyncRoot(path: string | null): void {
    const previous = this.manifestManager.getSyncRoot()
    if (previous && previous !== path) void this.native.unregisterSyncRoot(previous)
    this.manifestManager.setSyncRoot(path)
    if (path) void this.native.registerSyncRoot(path)
    this.notify()
  }
  getSyncMode(): SyncMode {
    return this.manifestManager.getSyncMode()
  }
  setSyncMode(mode: SyncMode): void {
    this.manifestManager.setSyncMode(mode)
    this.notify()
  }
  getSyncEnabled(): boolean {
    return this.manifestManager.getSyncEnabled()
  }
  setSyncEnabled(enabled: boolean): void {
    const wasEnabled = this.manifestManager.getSyncEnabled()
    this.manifestManager.setSyncEnabled(enabled)
    if (enabled) {
      // Switching sync on asks for it to run: a pause taken while it was off
      // (declining sync at set-up pauses it) ends here. A safety-brake alert
      // stays until the user answers it.
      if (!wasEnabled && this.isPaused && this.activeMassDeletionAlert === null) this.isPaused = false
      this.startPeriodicSync()
      void this.triggerReconcile()
    } else this.stopPeriodicSync()
    this.notify()
  }
  getWizardCompleted(): boolean {
    return this.manifestManager.getWizardCompleted()
  }
  setWizardCompleted(done: boolean): void {
    this.manifestManager.setWizardCompleted(done)
    this.notify()
  }
  getMaxConcurrentTransfers(): number {
    return this.manifestManager.getMaxConcurrentTransfers()
  }
  setMaxConcurrentTransfers(n: number): void {
    this.manifestManager.setMaxConcurrentTransfers(n)
    this.notify()
  }
  getSafetyBrake(): SafetyBrakeSettings {
    return this.manifestManager.getSafetyBrake()
  }
  setSafetyBrake(settings: SafetyBrakeSettings): void {
    this.manifestManager.setSafetyBrake(settings)
    this.notify()
  }
  getSelectedFolderIds(): Id[] {
    return this.manifestManager.getSelectedFolderIds()
  }
  setSelectedFolderIds(ids: Id[]): void {
    this.manifestManager.setSelectedFolderIds(ids)
    this.notify()
  }
  getFolderPairs(): FolderPair[] {
    return this.manifestManager.getFolderPairs()
  }
  setFolderPairs(pairs: FolderPair[]): void {
    this.manifestManager.setFolderPairs(pairs)
    this.notify()
  }
  addFolderPair(pair: FolderPair): void {
    this.manifestManager.addFolderPair(pair)
    this.notify()
  }
  updateFolderPair(id: string, patch: Partial<FolderPair>): void {
    this.manifestManager.updateFolderPair(id, patch)
    this.notify()
  }
  removeFolderPair(id: string): void {
    this.manifestManager.removeFolderPair(id)
    this.notify()
  }
  getFolderPair(id: string): FolderPair | undefined {
    return this.manifestManager.getFolderPair(id)
  }
  getConflictStrategy(): ConflictStrategy {
    return this.manifestManager.getConflictStrategy()
  }
  setConflictStrategy(strategy: ConflictStrategy): void {
    this.manifestManager.setConflictStrategy(strategy)
    this.notify()
  }
  setIgnorePatterns(patterns: string[]): void {
    this.manifestManager.setIgnorePatterns(patterns)
    this.notify()
  }

  getActiveTasks(): SyncTask[] {
    return [...this.activeTasks.values()]
  }
  getConflicts(): SyncConflict[] {
    return [...this.conflicts.values()]
  }
  getMassDeletionAlert(): MassDeletionAlert | null {
    return this.activeMassDeletionAlert
  }

  getStats(): SyncStats {
    let files = 0
    let folders = 0
    let bytes = 0
    let errors = 0
    for (const e of this.manifestManager.listEntries()) {
      if (e.status === 'synced') {
        if (e.isFolder) folders++
        else {
          files++
          bytes += e.localSize || 0
        }
      } else if (e.status === 'error') errors++
    }
    const pending = this.getActiveTasks().filter((t) => t.status === 'syncing')
    const speed = pending.reduce((s, t) => s + (t.speedBytesPerSec || 0), 0)
    return {
      totalSyncedFiles: files,
      totalSyncedFolders: folders,
      totalSyncedBytes: bytes,
      activeUploads: pending.filter((t) => t.direction === 'upload').length,
      activeDownloads: pending.filter((t) => t.direction === 'download').length,
      pendingCount: pending.length,
      conflictCount: this.conflicts.size,
      errorCount: errors,
      isPaused: this.isPaused,
      isSyncing: this.isReconciling || pending.length > 0,
      currentSpeed: speed > 0 ? `${formatBytes(speed)}/s` : '0 B/s',
      isSafetyBrakeActive: this.activeMassDeletionAlert !== null,
    }
  }

  // -- pause, brake -----------------------------------------------------------

  pause(): void {
    this.isPaused = true
    for (const controller of this.activeControllers.values()) controller.abort(new Error('Sync paused'))
    this.activeControllers.clear()
    this.notify()
  }

  resume(): void {
    this.isPaused = false
    this.activeMassDeletionAlert = null
    this.notify()
    void this.triggerReconcile()
  }

  /** The user wants the deletions carried to the drive: the next pass runs past the brake. */
  async confirmMassDeletion(alertId: string): Promise<void> {
    if (!this.activeMassDeletionAlert || this.activeMassDeletionAlert.id !== alertId) return
    this.activeMassDeletionAlert = null
    this.isPaused = false
    this.brakeOverride = true
    this.notify()
    await this.triggerReconcile()
  }

  /**
   * The user keeps the cloud files: the record of the missing paths is
   * dropped, so the next pass sees them as new on the drive and downloads
   * them again instead of tripping the brake once more.
   */
  async cancelMassDeletion(alertId: string): Promise<void> {
    const alert = this.activeMassDeletionAlert
    if (!alert || alert.id !== alertId) return
    for (const path of alert.deletedPaths) this.manifestManager.removeEntry(path)
    this.activeMassDeletionAlert = null
    this.isPaused = false
    this.notify()
    await this.triggerReconcile()
  }

  // -- triggers -----------------------------------------------------------------

  startPeriodicSync(intervalMs = 30_000): void {
    this.stopPeriodicSync()
    if (!this.getSyncEnabled()) return
    this.syncTimer = setInterval(() => {
      if (!this.isPaused && !this.isReconciling && this.getSyncEnabled()) void this.triggerReconcile()
    }, intervalMs)
  }

  stopPeriodicSync(): void {
    if (this.syncTimer !== null) clearInterval(this.syncTimer)
    this.syncTimer = null
  }

  triggerLocalDebouncedSync(delayMs = 600): void {
    if (!this.getSyncEnabled()) return
    if (this.localDebounceTimer !== null) clearTimeout(this.localDebounceTimer)
    this.localDebounceTimer = setTimeout(() => {
      this.localDebounceTimer = null
      if (!this.isPaused && !this.isReconciling && this.getSyncEnabled()) void this.triggerReconcile()
    }, delayMs)
  }

  handleRemoteEvent(event: { type?: string; event?: string } | null | undefined): void {
    if (this.isPaused || !event) return
    const name = String(event.type ?? event.event ?? '')
    if (name.includes('DriveEntry') || name.includes('file.') || name.includes('folder.') || REMOTE_EVENTS.includes(name))
      this.triggerLocalDebouncedSync(800)
  }

  dispose(): void {
    this.stopPeriodicSync()
    if (this.localDebounceTimer !== null) clearTimeout(this.localDebounceTimer)
    this.onStateChangeListeners.clear()
  }

  // -- a pass ---------------------------------------------------------------------

  /** Gives the running pass when one runs, so a caller can wait for it. */
  triggerReconcile(): Promise<void> {
    if (!this.getSyncEnabled()) return Promise.resolve()
    const root = this.getSyncRoot()
    const pairs = this.getFolderPairs().filter((p) => p.enabled)
    if (!root && pairs.length === 0) return Promise.resolve()
    if (this.isPaused) return Promise.resolve()
    if (this.isReconciling && this.currentPass) return this.currentPass
    if (this.ports.isUnderMaintenance?.()) {
      console.info('[SyncEngine] Skipping reconcile: site is down for maintenance.')
      return Promise.resolve()
    }
    this.currentPass = this.runPass().finally(() => {
      this.currentPass = null
    })
    return this.currentPass
  }

  private async runPass(): Promise<void> {
    this.isReconciling = true
    this.notify(false)
    this.manifestManager.beginBatch()
    try {
      await this.manifestManager.whenLoaded()
      this.manifestManager.bindAccount(this.ports.accountId?.() ?? null)
      const root = this.getSyncRoot()
      if (root) await this.reconcileRoot(root)
      for (const pair of this.getFolderPairs()) {
        if (this.isPaused) break
        if (pair.enabled) await this.reconcilePair(pair)
      }
      this.manifestManager.markFullSync(this.now())
    } catch (error) {
      console.error('[SyncEngine] Reconcile error:', error)
    } finally {
      this.isReconciling = false
      this.manifestManager.endBatch()
      this.notify(true)
    }
  }

  async syncFolderPair(id: string): Promise<void> {
    const pair = this.getFolderPair(id)
    if (pair) await this.reconcilePair(pair)
  }

  private entriesOf(tree: TreeContext): Map<string, SyncManifestEntry> {
    const map = new Map<string, SyncManifestEntry>()
    const all = this.manifestManager.getAllEntries()
    if (tree.kind === 'root') {
      for (const [k, e] of Object.entries(all)) if (!e.pairId && !k.startsWith('pair:')) map.set(k, e)
    } else {
      const prefix = `pair:${tree.pair!.id}:`
      for (const [k, e] of Object.entries(all)) if (k.startsWith(prefix)) map.set(k.slice(prefix.length), e)
    }
    return map
  }

  private keyOf(tree: TreeContext, key: string): string {
    return tree.kind === 'root' ? key : `pair:${tree.pair!.id}:${key}`
  }

  private async exists(path: string): Promise<boolean> {
    try {
      await this.fs.lstat(path)
      return true
    } catch {
      return false
    }
  }

  private async cleanTemporaries(found: { rel: string; abs: string }[]): Promise<void> {
    for (const t of found) {
      try {
        await this.fs.remove(t.abs)
        console.info('[SyncEngine] Cleaned up orphaned temp file: ' + t.rel)
      } catch {
        // left for the next pass
      }
    }
  }

  private async reconcileRoot(root: string): Promise<void> {
    const base = trimTrailingSlashes(root)
    const entries = this.entriesOf({ kind: 'root', base, remoteRootId: null })
    // A root that is gone (an unmounted disk) is not created again while
    // entries remember it: that would look like every file deleted.
    const rootThere = await this.exists(base)
    const markerThere = rootThere && (await this.exists(`${base}/${SYNC_DIR}/${ROOT_MARKER}`))
    if (!rootThere && entries.size === 0) {
      try {
        await this.fs.mkdir(base)
      } catch {
        // the scan below reports the root as unknown
      }
    }
    const tree: TreeContext = { kind: 'root', base, remoteRootId: null }
    const selective = this.getSyncMode() === 'selective'
    const temps: { rel: string; abs: string }[] = []
    const [listing, scan] = await Promise.all([
      fetchRemoteTree(this.drive, null, {
        selectedFolderIds: selective ? new Set(this.getSelectedFolderIds().map(String)) : undefined,
      }),
      rootThere || entries.size === 0
        ? scanDirectory(base, this.manifestManager.getIgnorePatterns(), this.fs, '', {
            onTempFile: (rel, abs) => temps.push({ rel, abs }),
            now: this.now,
          })
        : Promise.resolve({ items: [], unknown: [''] }),
    ])
    await this.cleanTemporaries(temps)
    this.excludedRootFolderNames = listing.excludedRootFolderNames
    const patterns = this.manifestManager.getIgnorePatterns()
    const plan = planPass({
      tree: { kind: 'root' },
      listing,
      scan,
      entries,
      rootPresent: rootThere && (markerThere || entries.size === 0),
      selective: selective ? { excludedRootFolderNames: listing.excludedRootFolderNames } : undefined,
      safetyBrake: this.getSafetyBrake(),
      brakeOverride: this.brakeOverride,
      isIgnored: (key) => this.manifestManager.isIgnored(key, patterns),
    })
    this.brakeOverride = false
    this.report('root', plan, listing.refused)
    if (plan.kind === 'skip') {
      console.warn(`[SyncEngine] Skipping the pass of ${base}: ${plan.why}`)
      return
    }
    if (plan.kind === 'brake') {
      console.warn('[SyncEngine] Mass-deletion safety brake tripped on root folder:', plan.count)
      this.activeMassDeletionAlert = {
        id: makeId('safety-alert', this.now),
        count: plan.count,
        totalBefore: plan.totalBefore,
        deletedPaths: plan.deletedPaths,
        targetRoot: base,
        detectedAt: this.now(),
      }
      this.isPaused = true
      this.notify(true)
      return
    }
    await this.execute(tree, plan.actions)
  }

  private async reconcilePair(pair: FolderPair): Promise<void> {
    if (this.isPaused) return
    this.manifestManager.updateFolderPair(pair.id, { status: 'syncing', errorMessage: null })
    this.notify(false)
    try {
      const base = trimTrailingSlashes(pair.localPath)
      const entries = this.entriesOf({ kind: 'pair', base, pair, remoteRootId: pair.remoteFolderId })
      const there = await this.exists(base)
      if (!there && entries.size === 0) {
        try {
          await this.fs.mkdir(base)
        } catch (error) {
          throw new Error('Local folder inaccessible: ' + messageOf(error))
        }
      }
      let remoteId = pair.remoteFolderId
      if ((remoteId === null || remoteId === undefined) && pair.remoteFolderName) {
        const found = await this.findRemoteFolder(pair.remoteFolderName, null)
        const folder = found ?? (await this.createRemoteFolder(pair.remoteFolderName, null))
        if (folder) {
          remoteId = folder.id
          this.manifestManager.updateFolderPair(pair.id, { remoteFolderId: remoteId })
        }
      }
      if (remoteId === null || remoteId === undefined) throw new Error('The remote folder could not be found or created.')
      const tree: TreeContext = { kind: 'pair', base, pair, remoteRootId: remoteId }
      const temps: { rel: string; abs: string }[] = []
      const unreadable: string[] = []
      const [listing, scan] = await Promise.all([
        fetchRemoteTree(this.drive, remoteId, { logPrefix: '[SyncEngine] Failed to fetch folder subtree for parent ' }),
        there || entries.size === 0
          ? scanDirectory(base, this.manifestManager.getIgnorePatterns(), this.fs, '', {
              onTempFile: (rel, abs) => temps.push({ rel, abs }),
              onUnreadable: (rel, error) => {
                if (rel === '') unreadable.push(messageOf(error))
              },
              now: this.now,
            })
          : Promise.resolve({ items: [], unknown: [''] }),
      ])
      await this.cleanTemporaries(temps)
      // The pair's own folder could not be listed: nothing of it is decided,
      // and the pair shows why instead of looking synced.
      if (unreadable.length > 0) throw new Error('Local folder inaccessible: ' + unreadable[0])
      const patterns = this.manifestManager.getIgnorePatterns()
      const plan = planPass({
        tree: { kind: 'pair', direction: pair.syncDirection },
        listing,
        scan,
        entries,
        rootPresent: there,
        isIgnored: (key) => this.manifestManager.isIgnored(key, patterns),
      })
      this.report(pair.id, plan, listing.refused)
      if (plan.kind === 'skip') throw new Error(`The pass was skipped: ${plan.why}`)
      if (plan.kind === 'run') await this.execute(tree, plan.actions)
      this.manifestManager.updateFolderPair(pair.id, {
        status: 'idle',
        lastSyncedAt: this.now(),
        itemCount: scan.items.length,
        errorMessage: null,
      })
    } catch (error) {
      console.error('[SyncEngine] Error syncing folder pair ' + pair.localPath + ':', error)
      this.manifestManager.updateFolderPair(pair.id, {
        status: 'error',
        errorMessage: error instanceof Error && error.message ? error.message : 'Sync failed',
      })
    } finally {
      this.notify(true)
    }
  }

  private report(tree: string, plan: Plan, refused: PassReport['refused']): void {
    this.lastReports.set(tree, {
      at: this.now(),
      outcome: plan.kind,
      why: plan.kind === 'skip' ? plan.why : undefined,
      held: plan.kind === 'run' ? plan.held : [],
      refused,
    })
  }

  // -- the executor ---------------------------------------------------------------

  /** Runs a plan's actions in their phases; each job records its own outcome. */
  async execute(tree: TreeContext, actions: SyncAction[]): Promise<void> {
    const of = <K extends SyncAction['kind']>(...kinds: K[]) =>
      actions.filter((a): a is Extract<SyncAction, { kind: K }> => (kinds as string[]).includes(a.kind))
    const depth = (key: string) => key.split('/').length
    const limit = this.getMaxConcurrentTransfers()

    // Folders, parents before children.
    const folders = of('createLocalFolder', 'createRemoteFolder').sort((a, b) => depth(a.key) - depth(b.key))
    for (const a of folders) {
      this.checkPaused()
      if (a.kind === 'createLocalFolder') await this.doCreateLocalFolder(tree, a.key, a.remote)
      else await this.doCreateRemoteFolder(tree, a.key, a.local)
    }
    this.notify(true)
    // Moves before anything could delete what moved.
    for (const a of of('moveRemote')) {
      this.checkPaused()
      await this.doMove(tree, a)
    }
    for (const a of of('adopt', 'refreshEntry')) this.storeEntry(tree, a.key, a.remote, a.local)
    for (const a of of('forget')) this.manifestManager.removeEntry(this.keyOf(tree, a.key))
    this.notify(true)
    await runBounded(of('download', 'conflict'), limit, (a) =>
      a.kind === 'download' ? this.downloadRemoteFile(tree, a.key, a.remote, a.expect) : this.handleConflict(tree, a.key, a.remote, a.local),
    )
    await runBounded(of('upload'), limit, (a) => this.uploadLocalFile(tree, a.key, a.local, a.replaces))
    // Deletions last: files, then folders deepest first.
    const deletions = of('deleteRemote', 'deleteLocal').sort((a, b) => {
      const fa = a.entry.isFolder ? 1 : 0
      const fb = b.entry.isFolder ? 1 : 0
      return fa - fb || depth(b.key) - depth(a.key)
    })
    for (const a of deletions) {
      this.checkPaused()
      if (a.kind === 'deleteRemote') await this.doDeleteRemote(tree, a.key, a.entry, a.remote)
      else await this.doDeleteLocal(tree, a.key, a.entry, a.expect)
    }
  }

  private checkPaused(): void {
    if (this.isPaused) throw new PausedError()
  }

  private absolute(tree: TreeContext, key: string): string {
    return `${tree.base}/${key}`
  }

  private parentIdFor(tree: TreeContext, key: string): Id | null | undefined {
    const parent = parentOf(key)
    if (parent === '') return tree.remoteRootId
    const e = this.manifestManager.getEntry(this.keyOf(tree, parent))
    return e && e.isFolder && e.remoteId !== null && e.remoteId !== undefined ? e.remoteId : undefined
  }

  private storeEntry(tree: TreeContext, key: string, remote: DriveEntry, local: LocalScanItem | null, extra: Partial<SyncManifestEntry> = {}): void {
    const folder = isRemoteFolder(remote)
    this.manifestManager.setEntry({
      relativePath: this.keyOf(tree, key),
      pairId: tree.pair?.id ?? null,
      remoteId: remote.id,
      remoteParentId: remote.parent_id ?? tree.remoteRootId ?? null,
      isFolder: folder,
      localMtime: local?.mtime ?? this.now(),
      localSize: folder ? 0 : (local?.size ?? 0),
      remoteUpdatedAt: remote.updated_at ?? '',
      status: 'synced',
      lastSyncedAt: this.now(),
      ...extra,
    })
  }

  private async doCreateLocalFolder(tree: TreeContext, key: string, remote: DriveEntry): Promise<void> {
    const path = this.absolute(tree, key)
    try {
      await this.fs.mkdir(path)
      const st = await this.fs.lstat(path)
      if (!st.isDirectory) return
      this.storeEntry(tree, key, remote, { absolutePath: path, relativePath: key, isFolder: true, size: 0, mtime: st.mtime ?? this.now() })
    } catch (error) {
      console.warn('[SyncEngine] Could not create the local folder ' + key + ':', error)
    }
  }

  private async doCreateRemoteFolder(tree: TreeContext, key: string, local: LocalScanItem): Promise<void> {
    const parentId = this.parentIdFor(tree, key)
    if (parentId === undefined) return // its parent could not be created: next pass
    const name = baseName(key)
    const folder = (await this.findRemoteFolder(name, parentId)) ?? (await this.createRemoteFolder(name, parentId))
    if (folder) this.storeEntry(tree, key, { ...folder, type: 'folder', parent_id: parentId }, local)
  }

  async findRemoteFolder(name: string, parentId: Id | null): Promise<DriveEntry | null> {
    try {
      const wanted = name.toLowerCase()
      for (let page = 1; ; page++) {
        const answer = await this.drive.listPage(parentId, page)
        const hit = answer.folders.find((f) => String(f.name ?? '').toLowerCase() === wanted)
        if (hit) return hit
        if (!answer.hasMore) return null
      }
    } catch (error) {
      console.error('[SyncEngine] Failed to lookup remote folder by name ' + name + ':', error)
      return null
    }
  }

  async createRemoteFolder(name: string, parentId: Id | null): Promise<DriveEntry | null> {
    try {
      return await this.drive.createFolder(name, parentId)
    } catch (error) {
      console.error('[SyncEngine] Failed to create remote folder ' + name + ':', error)
      return null
    }
  }

  private async doMove(tree: TreeContext, a: Extract<SyncAction, { kind: 'moveRemote' }>): Promise<void> {
    const parentId = this.parentIdFor(tree, a.to)
    if (parentId === undefined) return
    if (!a.entry.isFolder && !(await this.sameContent(a.local, a.remote))) {
      // Another file that only looks like the moved one: it goes up as new,
      // and the next pass decides about the old path on its own.
      await this.uploadLocalFile(tree, a.to, a.local, null)
      return
    }
    console.info('[SyncEngine] Detected local move/rename: ' + a.from + ' -> ' + a.to)
    const remoteId = a.entry.remoteId ?? a.remote.id
    let moved: DriveEntry | null = null
    try {
      const sameName = baseName(a.from) === baseName(a.to)
      const sameParent = String(a.remote.parent_id ?? tree.remoteRootId) === String(parentId)
      if (sameName && !sameParent) {
        const answer = await this.drive.move([remoteId], parentId)
        moved = answer.find((e) => String(e.id) === String(remoteId)) ?? { ...a.remote, parent_id: parentId }
      } else {
        moved = await this.drive.update(remoteId, { name: baseName(a.to), ...(sameParent ? {} : { parentId }) })
      }
    } catch (error) {
      console.warn('[SyncEngine] Fast move failed, falling back to upload:', error)
      return // the next pass sees a new path and a missing one, and copes without a move
    }
    // The moved item and everything below it now live at the new path.
    const fromKey = this.keyOf(tree, a.from)
    const toKey = this.keyOf(tree, a.to)
    for (const e of this.manifestManager.listEntries()) {
      const k = e.relativePath
      if (k === fromKey || k.startsWith(fromKey + '/')) {
        this.manifestManager.removeEntry(k)
        this.manifestManager.setEntry({ ...e, relativePath: toKey + k.slice(fromKey.length) })
      }
    }
    this.manifestManager.setEntry({
      ...a.entry,
      relativePath: toKey,
      remoteParentId: parentId,
      remoteUpdatedAt: a.entry.isFolder ? a.entry.remoteUpdatedAt : (moved?.updated_at ?? a.entry.remoteUpdatedAt),
      localMtime: a.local.mtime,
      status: 'synced',
      lastSyncedAt: this.now(),
    })
    this.notify(true)
  }

  /** Whether a local file holds the drive entry's content, where the drive tells its hash. */
  private async sameContent(local: LocalScanItem, remote: DriveEntry): Promise<boolean> {
    const hash = typeof remote.hash === 'string' ? remote.hash.toLowerCase() : null
    if (!hash || !/^[0-9a-f]{64}$/.test(hash) || local.size > MOVE_CHECK_MAX_BYTES) return true
    try {
      const bytes = await this.fs.readBytes(local.absolutePath)
      return toHex(sha256Bytes(bytes)) === hash
    } catch {
      return false
    }
  }

  private async doDeleteRemote(tree: TreeContext, key: string, entry: SyncManifestEntry, remote: DriveEntry): Promise<void> {
    const id = entry.remoteId ?? remote.id
    try {
      await this.drive.trash([id])
      this.manifestManager.removeEntry(this.keyOf(tree, key))
    } catch (error) {
      console.error('[SyncEngine] Failed to delete remote entry ' + key + ' (ID: ' + id + '):', error)
    }
  }

  private async doDeleteLocal(tree: TreeContext, key: string, entry: SyncManifestEntry, expect: LocalScanItem): Promise<void> {
    const path = this.absolute(tree, key)
    try {
      const st = await this.fs.lstat(path)
      // Changed since the scan: it is not the synced file any more.
      if (st.isSymlink || st.isDirectory !== entry.isFolder) return
      if (!st.isDirectory && (st.size !== expect.size || (st.mtime ?? 0) !== expect.mtime)) return
      // A folder goes only when empty; whatever arrived in it since the scan stays.
      await this.fs.remove(path)
      this.manifestManager.removeEntry(this.keyOf(tree, key))
    } catch (error) {
      console.error('[SyncEngine] Failed to delete local file ' + key + ':', error)
    }
  }

  // -- transfers ---------------------------------------------------------------------

  private newTask(prefix: 'sync-down' | 'sync-up', relativePath: string, totalBytes: number): SyncTask {
    const task: SyncTask = {
      id: makeId(prefix, this.now),
      relativePath,
      direction: prefix === 'sync-down' ? 'download' : 'upload',
      progress: 0,
      totalBytes,
      transferredBytes: 0,
      speedBytesPerSec: 0,
      speedFormatted: '0 B/s',
      status: 'syncing',
      retryCount: 0,
    }
    this.activeTasks.set(task.id, task)
    return task
  }

  private endTask(task: SyncTask): void {
    this.activeControllers.delete(task.id)
    setTimeout(() => {
      this.activeTasks.delete(task.id)
      this.notify(false)
    }, this.taskLingerMs)
  }

  private progressOf(task: SyncTask, started: number) {
    return (p: { transferred: number; total: number }) => {
      if (!p.total) return
      const elapsed = Math.max(1, this.now() - started) / 1000
      task.progress = Math.round((p.transferred / p.total) * 100)
      task.transferredBytes = p.transferred
      task.speedBytesPerSec = Math.round(p.transferred / elapsed)
      task.speedFormatted = `${formatBytes(task.speedBytesPerSec)}/s`
      this.notify(false)
    }
  }

  private async withRetries<T>(task: SyncTask, controller: AbortController, attempt: () => Promise<T>): Promise<T> {
    let lastError: unknown = null
    for (let n = 1; n <= 3; n++) {
      if (this.isPaused || controller.signal.aborted) throw new PausedError()
      task.retryCount = n - 1
      try {
        return await attempt()
      } catch (error) {
        if (controller.signal.aborted || this.isPaused) throw new PausedError()
        lastError = error
        if (n < 3) await new Promise((r) => setTimeout(r, this.retryDelayMs * n))
      }
    }
    throw lastError
  }

  /**
   * Downloads to a temporary name beside the target, then renames it into
   * place, but only when what stands at the target is still what the scan saw
   * (`expect`, or nothing). Anything else is left for the next pass.
   */
  async downloadRemoteFile(tree: TreeContext, key: string, remote: DriveEntry, expect: LocalScanItem | null): Promise<void> {
    const name = entryDisplayName(remote)
    const rel = parentOf(key) ? `${parentOf(key)}/${name}` : name
    const target = this.absolute(tree, rel)
    const task = this.newTask('sync-down', rel, typeof remote.size === 'number' ? remote.size : 0)
    this.notify(false)
    void this.native.setSyncBadge(target, 'syncing')
    const controller = new AbortController()
    this.activeControllers.set(task.id, controller)
    const started = this.now()
    const folder = parentOf(target)
    const tmp = `${folder}/${temporaryName(`${TEMP_PREFIX}${randomBase36().slice(0, 8)}-`, name, '')}`
    try {
      const bytes = await this.withRetries(task, controller, () =>
        this.transfers.download(remote, tmp, controller.signal, this.progressOf(task, started)),
      )
      const placed = await this.placeDownload(tmp, target, expect)
      if (!placed) {
        task.status = 'failed'
        task.error = 'The local file changed while it was downloaded'
        return
      }
      let mtime = this.now()
      try {
        mtime = (await this.fs.lstat(target)).mtime ?? mtime
      } catch {
        // keeps now
      }
      this.storeEntry(tree, key, remote, { absolutePath: target, relativePath: key, isFolder: false, size: bytes, mtime }, {
        remoteUpdatedAt: remote.updated_at ?? new Date(this.now()).toISOString(),
      })
      task.status = 'completed'
      task.progress = 100
      void this.native.setSyncBadge(target, 'synced')
      this.notify(true)
    } catch (error) {
      await this.fs.remove(tmp).catch(() => {})
      if (error instanceof PausedError) throw error
      const message = error instanceof Error && error.message ? error.message : 'Download failed'
      console.error('[SyncEngine] Failed downloading remote file ' + rel + ' after 3 attempts:', error)
      task.status = 'failed'
      task.error = message
      void this.native.setSyncBadge(target, 'conflict')
      // An error entry is not "synced": nothing is ever deleted on its account.
      this.manifestManager.setEntry({
        relativePath: this.keyOf(tree, key),
        pairId: tree.pair?.id ?? null,
        remoteId: remote.id,
        remoteParentId: remote.parent_id ?? null,
        isFolder: false,
        localMtime: 0,
        localSize: 0,
        status: 'error',
        errorMessage: message,
      })
      this.notify(true)
    } finally {
      this.endTask(task)
    }
  }

  private async placeDownload(tmp: string, target: string, expect: LocalScanItem | null): Promise<boolean> {
    let current: { size: number; mtime: number | null; isFile: boolean } | null = null
    try {
      current = await this.fs.lstat(target)
    } catch {
      current = null
    }
    const same =
      expect === null
        ? current === null
        : current !== null && current.isFile && current.size === expect.size && (current.mtime ?? 0) === expect.mtime
    if (!same) {
      await this.fs.remove(tmp).catch(() => {})
      return false
    }
    await this.fs.rename(tmp, target)
    return true
  }

  /**
   * Uploads a local file. Replacing an entry (a local edit), the new content
   * goes up first under a free name, then the old entry goes to the trash, then
   * the new one takes the old name: one entry remains and no version is lost.
   */
  async uploadLocalFile(tree: TreeContext, key: string, local: LocalScanItem, replaces: DriveEntry | null): Promise<void> {
    const parentId = replaces ? (replaces.parent_id ?? tree.remoteRootId) : this.parentIdFor(tree, key)
    if (parentId === undefined) return // the parent folder is not on the drive yet: next pass
    const task = this.newTask('sync-up', key, local.size)
    this.notify(false)
    void this.native.setSyncBadge(local.absolutePath, 'syncing')
    const controller = new AbortController()
    this.activeControllers.set(task.id, controller)
    const started = this.now()
    const name = baseName(key)
    try {
      let entry = await this.withRetries(task, controller, () =>
        this.transfers.upload({
          localPath: local.absolutePath,
          size: local.size,
          name,
          parentId,
          relativePath: key,
          signal: controller.signal,
          onProgress: this.progressOf(task, started),
        }),
      )
      if (entry && replaces && String(replaces.id) !== String(entry.id)) {
        await this.drive.trash([replaces.id])
        if (entryDisplayName(entry) !== name) entry = await this.drive.update(entry.id, { name })
      }
      this.manifestManager.setEntry({
        relativePath: this.keyOf(tree, key),
        pairId: tree.pair?.id ?? null,
        remoteId: entry?.id ?? null,
        remoteParentId: parentId,
        isFolder: false,
        localMtime: local.mtime,
        localSize: local.size,
        remoteUpdatedAt: entry?.updated_at ?? new Date(this.now()).toISOString(),
        status: 'synced',
        lastSyncedAt: this.now(),
      })
      task.status = 'completed'
      task.progress = 100
      void this.native.setSyncBadge(local.absolutePath, 'synced')
      this.notify(true)
    } catch (error) {
      if (error instanceof PausedError) throw error
      const message = error instanceof Error && error.message ? error.message : 'Upload failed'
      console.error('[SyncEngine] Upload error for ' + key + ' after 3 attempts:', error)
      task.status = 'failed'
      task.error = message
      void this.native.setSyncBadge(local.absolutePath, 'conflict')
      this.manifestManager.setEntry({
        relativePath: this.keyOf(tree, key),
        pairId: tree.pair?.id ?? null,
        remoteId: null,
        remoteParentId: parentId,
        isFolder: false,
        localMtime: local.mtime,
        localSize: local.size,
        status: 'error',
        errorMessage: message,
      })
      this.notify(true)
    } finally {
      this.endTask(task)
    }
  }

  /** A free local path for a conflicted copy: an existing file is never overwritten. */
  private async freeConflictName(tree: TreeContext, key: string): Promise<string> {
    const first = conflictedCopyName(key, new Date(this.now()))
    if (!(await this.exists(this.absolute(tree, first)))) return first
    const dot = first.lastIndexOf('.')
    const slash = first.lastIndexOf('/')
    const [base, ext] = dot > slash + 1 ? [first.slice(0, dot), first.slice(dot)] : [first, '']
    for (let n = 2; ; n++) {
      const candidate = `${base} ${n}${ext}`
      if (!(await this.exists(this.absolute(tree, candidate)))) return candidate
    }
  }

  async handleConflict(tree: TreeContext, key: string, remote: DriveEntry, local: LocalScanItem): Promise<void> {
    const strategy = this.getConflictStrategy()
    if (strategy === 'prefer_cloud') return this.downloadRemoteFile(tree, key, remote, local)
    if (strategy === 'prefer_local') return this.uploadLocalFile(tree, key, local, remote)
    try {
      const copyKey = await this.freeConflictName(tree, key)
      const copyPath = this.absolute(tree, copyKey)
      // The local version moves aside first: no step below can overwrite it.
      await this.fs.rename(local.absolutePath, copyPath)
      const id = 'conflict-' + (tree.pair ? tree.pair.id + '-' : '') + key
      this.conflicts.set(id, {
        id,
        relativePath: key,
        pairId: tree.pair?.id ?? null,
        remoteId: remote.id,
        remoteName: entryDisplayName(remote),
        remoteSize: typeof remote.size === 'number' ? remote.size : 0,
        remoteUpdatedAt: remote.updated_at ?? '',
        localPath: local.absolutePath,
        localSize: local.size,
        localMtime: local.mtime,
        conflictedLocalPath: copyPath,
        detectedAt: this.now(),
      })
      this.notify(false)
      await this.downloadRemoteFile(tree, key, remote, null)
      const st = await this.fs.lstat(copyPath)
      await this.uploadLocalFile(
        tree,
        copyKey,
        { absolutePath: copyPath, relativePath: copyKey, isFolder: false, size: st.size, mtime: st.mtime ?? this.now() },
        null,
      )
    } catch (error) {
      if (error instanceof PausedError) throw error
      console.error('[SyncEngine] Conflict resolution failed for ' + key + ':', error)
    }
  }

  private treeOfConflict(conflict: SyncConflict): TreeContext | null {
    if (conflict.pairId) {
      const pair = this.getFolderPair(conflict.pairId)
      return pair ? { kind: 'pair', base: trimTrailingSlashes(pair.localPath), pair, remoteRootId: pair.remoteFolderId } : null
    }
    const root = this.getSyncRoot()
    return root ? { kind: 'root', base: trimTrailingSlashes(root), remoteRootId: null } : null
  }

  async resolveConflict(id: string, choice: 'cloud' | 'local' | 'both'): Promise<void> {
    const conflict = this.conflicts.get(id)
    if (!conflict) return
    console.info('[SyncEngine] Resolving conflict ' + id + ' with choice: ' + choice)
    try {
      const tree = this.treeOfConflict(conflict)
      if (!tree) throw new Error('The folder of this conflict is no longer synced.')
      const key = normalizeRelativePath(conflict.relativePath)
      const copyKey = conflict.conflictedLocalPath.slice(tree.base.length + 1)
      const entry = this.manifestManager.getEntry(this.keyOf(tree, key))
      const current = await this.statItem(this.absolute(tree, key), key)
      const remote = await this.currentRemote(entry, conflict)
      if (choice === 'cloud') {
        // The copy goes to the drive's trash through the next pass, so it stays recoverable.
        if (conflict.conflictedLocalPath !== conflict.localPath) await this.fs.remove(conflict.conflictedLocalPath).catch(() => {})
        if (remote && (!current || remoteChangedSince(entry, remote))) await this.downloadRemoteFile(tree, key, remote, current)
      } else if (choice === 'local') {
        const copy = await this.statItem(conflict.conflictedLocalPath, copyKey)
        if (copy && current) {
          // The cloud version stays in the drive's trash; the local copy takes its place.
          await this.uploadLocalFile(tree, key, { ...copy, relativePath: key }, remote)
          await this.fs.rename(conflict.conflictedLocalPath, conflict.localPath)
          const placed = await this.statItem(conflict.localPath, key)
          const e = this.manifestManager.getEntry(this.keyOf(tree, key))
          if (placed && e) this.manifestManager.setEntry({ ...e, localMtime: placed.mtime, localSize: placed.size })
        }
      } else if (remote && (!current || remoteChangedSince(entry, remote))) {
        await this.downloadRemoteFile(tree, key, remote, current)
      }
    } catch (error) {
      console.error('[SyncEngine] Failed executing conflict resolution for ' + id + ':', error)
    } finally {
      this.conflicts.delete(id)
      this.notify(true)
    }
  }

  private async statItem(path: string, key: string): Promise<LocalScanItem | null> {
    try {
      const st = await this.fs.lstat(path)
      if (!st.isFile) return null
      return { absolutePath: path, relativePath: key, isFolder: false, size: st.size, mtime: st.mtime ?? this.now() }
    } catch {
      return null
    }
  }

  private async currentRemote(entry: SyncManifestEntry | undefined, conflict: SyncConflict): Promise<DriveEntry | null> {
    return {
      id: entry?.remoteId ?? conflict.remoteId,
      name: conflict.remoteName,
      size: conflict.remoteSize,
      updated_at: conflict.remoteUpdatedAt,
      parent_id: entry?.remoteParentId ?? null,
    }
  }
}

function messageOf(error: unknown): string {
  return error instanceof Error && error.message ? error.message : String(error)
}

function remoteChangedSince(entry: SyncManifestEntry | undefined, remote: DriveEntry): boolean {
  return !entry || String(entry.remoteId) !== String(remote.id) || (entry.remoteUpdatedAt ?? '') !== (remote.updated_at ?? '')
}

export type { TreeContext }
