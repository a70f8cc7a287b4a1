// The sync engine's orchestration: triggers, one pass at a time, and for each
// tree of a pass the steps from listing and scan to a plan and its execution.
// What a pass does is decided by the planner and done by the executor; a pass
// ends with an outcome that says whether it ran, and only a pass that ran
// stamps "Last synced".

import { formatBytes } from '../drive/helpers'
import { AttentionBoard, type AttentionItem, type SkipReason } from './attention'
import {
  keyOf,
  messageOf,
  PausedError,
  RESTING,
  runBounded,
  type PassScope,
  type SyncConflict,
  type SyncCore,
  type SyncTask,
  type TreeContext,
} from './context'
import { Executor } from './executor'
import { normalizeRelativePath, ROOT_MARKER, SYNC_DIR, SyncManifestManager, trimTrailingSlashes } from './manifest'
import { joinRows, planPass, wantedHashes, type Plan } from './planner'
import type { DrivePort, NativePort, SyncFs, TransferPort } from './ports'
import { fetchRemoteTree, type RemoteTree } from './remote'
import { scanDirectory } from './scan'
import { makeId, SyncTransfers } from './transfers'
import type { ConflictStrategy, DriveEntry, FolderPair, Id, SafetyBrakeSettings, ScanResult, SyncManifestEntry, SyncMode } from './types'

/** The name of the user-timing measure each pass leaves (the last pass's only). */
export const PASS_MEASURE = 'korvantis:sync-pass'

function reportPass(startedAt: number, outcome: PassOutcome): void {
  try {
    performance.clearMeasures(PASS_MEASURE)
    performance.measure(PASS_MEASURE, { start: startedAt, detail: outcome.kind })
  } catch {
    // no user timing here: nothing to report to
  }
}

export { conflictedCopyName, makeId } from './transfers'
export { runBounded } from './context'
export type { SyncTask, SyncConflict, TreeContext } from './context'

export interface MassDeletionAlert {
  id: string
  count: number
  /** Of the count, how many are files and how many folders. */
  files: number
  folders: number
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
  /** What sync holds back or could not do (see the attention list). */
  attentionCount: number
  isPaused: boolean
  isSyncing: boolean
  currentSpeed: string
  isSafetyBrakeActive: boolean
}

/** How a tree's part of a pass ended. */
export type TreeOutcome = { kind: 'ran' } | { kind: 'braked' } | { kind: 'skipped'; why: SkipReason } | { kind: 'failed'; error: string }

/** How a pass ended: only one that ran recorded "Last synced". */
export type PassOutcome =
  | { kind: 'ran'; at: number }
  | { kind: 'skipped'; why: SkipReason | 'safetyBrake' | 'paused' }
  | { kind: 'failed'; error: string }

export interface SyncEnginePorts {
  fs: SyncFs
  drive: DrivePort
  transfers: TransferPort
  native: NativePort
  /** The record of an account (null: nobody signed in); by default one over `fs` in local storage. */
  manifestFor?: (account: string | null) => SyncManifestManager
  now?: () => number
  /**
   * The account signed in now: the engine starts with its record, and runs no
   * pass while its record is another account's (see switchAccount).
   */
  accountId?: () => string | null
  isUnderMaintenance?: () => boolean
  /** Wait before the n-th retry is this times n. */
  retryDelayMs?: number
  /** How long a finished task stays visible. */
  taskLingerMs?: number
  /** A pass with no progress for this long is ended and reported; the next one runs. */
  stallMs?: number
}

const REMOTE_EVENTS = ['file.created', 'file.updated', 'file.deleted', 'folder.created', 'folder.deleted', 'folder.moved']
const HASHES_IN_FLIGHT = 4

/** A running pass: its cancellation, its liveness for the record, and the watchdog's clock. */
class Pass implements PassScope {
  private readonly controller = new AbortController()
  private alive = true
  lastProgress: number
  readonly ended: Promise<PassOutcome>
  private finish!: (outcome: PassOutcome) => void

  constructor(private readonly now: () => number) {
    this.lastProgress = now()
    this.ended = new Promise((resolve) => (this.finish = resolve))
  }
  get signal(): AbortSignal {
    return this.controller.signal
  }
  live(): boolean {
    return this.alive
  }
  progress(): void {
    this.lastProgress = this.now()
  }
  /** Stops work that a pass which has ended would still do. */
  check(): void {
    if (!this.alive) throw new PausedError()
  }
  /** A step of the listing or the scan: the watchdog's clock starts again, and an ended pass stops there. */
  step(): void {
    this.progress()
    this.check()
  }
  /** Ends the pass: its transfers are cancelled and nothing it still does is recorded. */
  end(outcome: PassOutcome): void {
    if (!this.alive) return
    this.alive = false
    this.controller.abort(new PausedError())
    this.finish(outcome)
  }
}

export class SyncEngine {
  isReconciling = false
  isPaused = false
  // What the engine holds for the account signed in now; another account
  // starts with all of it fresh (see switchAccount).
  activeTasks = new Map<string, SyncTask>()
  activeControllers = new Map<string, AbortController>()
  conflicts = new Map<string, SyncConflict>()
  activeMassDeletionAlert: MassDeletionAlert | null = null
  excludedRootFolderNames = new Set<string>()
  attention = new AttentionBoard()
  /** How each tree's part of the last pass ended, by tree ("root" or a pair's id). */
  lastOutcomes = new Map<string, TreeOutcome>()
  lastOutcome: PassOutcome | null = null
  private manager: SyncManifestManager
  /** Passes that run now: the engine's pass, and a folder pair's asked for on its own. */
  private readonly livePasses = new Set<Pass>()
  private syncTimer: ReturnType<typeof setInterval> | null = null
  private localDebounceTimer: ReturnType<typeof setTimeout> | null = null
  private onStateChangeListeners = new Set<() => void>()
  private approvedDeletions: ReadonlySet<string> | null = null
  private currentPass: Promise<PassOutcome> | null = null
  private pass: Pass | null = null
  private disposed = false
  private core: SyncCore
  private readonly fs: SyncFs
  private readonly drive: DrivePort
  private readonly now: () => number
  private readonly stallMs: number

  constructor(private readonly ports: SyncEnginePorts) {
    this.fs = ports.fs
    this.drive = ports.drive
    this.now = ports.now ?? Date.now
    this.stallMs = ports.stallMs ?? 120_000
    this.manager = this.manifestFor(ports.accountId?.() ?? null)
    this.core = this.coreFor(this.manager)
    const root = this.manager.getSyncRoot()
    if (root) void ports.native.registerSyncRoot(root)
  }

  get manifestManager(): SyncManifestManager {
    return this.manager
  }

  private manifestFor(account: string | null): SyncManifestManager {
    return this.ports.manifestFor?.(account) ?? new SyncManifestManager(null, { account, fs: this.ports.fs, now: this.now })
  }

  /**
   * The ports and the boards of one account's record. Work that belongs to
   * an account (a transfer, a conflict being resolved) keeps its own, so
   * what it still does after a change of account lands in its account's
   * record and views, never in the next one's.
   */
  private coreFor(manifest: SyncManifestManager): SyncCore {
    return {
      fs: this.ports.fs,
      drive: this.ports.drive,
      transfers: this.ports.transfers,
      native: this.ports.native,
      manifest,
      now: this.now,
      retryDelayMs: this.ports.retryDelayMs ?? 600,
      taskLingerMs: this.ports.taskLingerMs ?? 1500,
      tasks: this.activeTasks,
      controllers: this.activeControllers,
      conflicts: this.conflicts,
      attention: this.attention,
      isPaused: () => this.isPaused,
      strategy: () => manifest.getConflictStrategy(),
      maxConcurrent: () => manifest.getMaxConcurrentTransfers(),
      notify: (save) => {
        if (manifest === this.manager) this.notify(save)
        else if (save) manifest.save()
      },
    }
  }

  /**
   * Another account signed in, or nobody is signed in any more. Sync of the
   * account before stops at once: its pass ends (queued transfers never
   * start, running ones are cancelled, nothing it still does is recorded)
   * and no timer or drive event starts another. From here on the engine
   * works on the new account's own record, root and folder pairs only: a
   * pass scans and uploads only the folders of the account signed in now.
   * Settles once the pass that was running is over.
   */
  switchAccount(account: string | null): Promise<void> {
    const previous = this.manager
    if (previous.account === account) return Promise.resolve()
    const running = this.currentPass
    this.stopPeriodicSync()
    if (this.localDebounceTimer !== null) clearTimeout(this.localDebounceTimer)
    this.localDebounceTimer = null
    for (const pass of this.livePasses) pass.end({ kind: 'skipped', why: 'failed' })
    for (const controller of this.activeControllers.values()) controller.abort(new PausedError())
    // What was recorded so far stays the account's own, for its next sign-in.
    void previous.flush()
    const oldRoot = previous.getSyncRoot()
    if (oldRoot) void this.ports.native.unregisterSyncRoot(oldRoot)

    this.manager = this.manifestFor(account)
    this.activeTasks = new Map()
    this.activeControllers = new Map()
    this.conflicts = new Map()
    this.attention = new AttentionBoard()
    this.lastOutcomes = new Map()
    this.lastOutcome = null
    this.activeMassDeletionAlert = null
    this.approvedDeletions = null
    this.excludedRootFolderNames = new Set()
    this.isPaused = false
    this.core = this.coreFor(this.manager)
    const root = this.manager.getSyncRoot()
    if (root) void this.ports.native.registerSyncRoot(root)
    this.notify(false)
    return running ? running.then(() => undefined) : Promise.resolve()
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
  /**
   * A new root takes effect once the running pass has ended: nothing found
   * under the old root is ever recorded for the new one.
   */
  setSyncRoot(path: string | null): Promise<void> {
    if (this.manifestManager.getSyncRoot() !== path && this.currentPass) {
      return this.endRunningPass({ kind: 'skipped', why: 'failed' }).then(() => this.applyRoot(path))
    }
    this.applyRoot(path)
    return Promise.resolve()
  }

  private applyRoot(path: string | null): void {
    const previous = this.manifestManager.getSyncRoot()
    if (previous && previous !== path) void this.ports.native.unregisterSyncRoot(previous)
    this.manifestManager.setSyncRoot(path)
    if (previous !== path) {
      this.attention.clear('root')
      this.lastOutcomes.delete('root')
    }
    if (path) void this.ports.native.registerSyncRoot(path)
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
    this.forgetGoneTrees()
    this.notify()
  }
  addFolderPair(pair: FolderPair): void {
    this.manifestManager.addFolderPair(pair)
    this.notify()
  }
  updateFolderPair(id: string, patch: Partial<FolderPair>): void {
    this.manifestManager.updateFolderPair(id, patch, true)
    this.notify()
  }
  removeFolderPair(id: string): void {
    this.manifestManager.removeFolderPair(id)
    this.forgetGoneTrees()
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

  private forgetGoneTrees(): void {
    const trees = new Set(['root', ...this.getFolderPairs().map((p) => p.id)])
    this.attention.keepTrees(trees)
    for (const t of [...this.lastOutcomes.keys()]) if (!trees.has(t)) this.lastOutcomes.delete(t)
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
  /** What sync holds back or could not do, with each path and its reason. */
  getAttention(): AttentionItem[] {
    return this.attention.list()
  }

  getStats(): SyncStats {
    const totals = this.manifestManager.totals()
    let pending = 0
    let up = 0
    let speed = 0
    for (const t of this.activeTasks.values()) {
      if (t.status !== 'syncing') continue
      pending++
      if (t.direction === 'upload') up++
      speed += t.speedBytesPerSec || 0
    }
    return {
      totalSyncedFiles: totals.files,
      totalSyncedFolders: totals.folders,
      totalSyncedBytes: totals.bytes,
      activeUploads: up,
      activeDownloads: pending - up,
      pendingCount: pending,
      conflictCount: this.conflicts.size,
      errorCount: totals.errors,
      attentionCount: this.attention.list().length,
      isPaused: this.isPaused,
      isSyncing: this.isReconciling || pending > 0,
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

  /**
   * The user wants the listed deletions carried to the drive: the next pass
   * deletes exactly those paths, each only if it is still missing here,
   * still synced and unchanged on the drive. Anything else missing by then
   * is left for a pass of its own.
   */
  async confirmMassDeletion(alertId: string): Promise<void> {
    const alert = this.activeMassDeletionAlert
    if (!alert || alert.id !== alertId) return
    this.activeMassDeletionAlert = null
    this.isPaused = false
    this.approvedDeletions = new Set(alert.deletedPaths)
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

  /** The engine goes away (a new page): its passes end and record nothing more. */
  dispose(): void {
    this.disposed = true
    this.stopPeriodicSync()
    if (this.localDebounceTimer !== null) clearTimeout(this.localDebounceTimer)
    for (const pass of this.livePasses) pass.end({ kind: 'skipped', why: 'failed' })
    this.onStateChangeListeners.clear()
  }

  // -- a pass ---------------------------------------------------------------------

  /** Gives the running pass when one runs, so a caller can wait for it. */
  triggerReconcile(): Promise<void> {
    return this.reconcile().then(() => undefined)
  }

  /** As triggerReconcile, giving how the pass ended (null when none started). */
  reconcile(): Promise<PassOutcome | null> {
    if (this.disposed || !this.getSyncEnabled()) return Promise.resolve(null)
    // Nobody is signed in, or the engine has not been moved to the account
    // signed in now: no folder is scanned and nothing is uploaded.
    const account = this.manager.account
    if (account === null || (this.ports.accountId && this.ports.accountId() !== account)) return Promise.resolve(null)
    const root = this.getSyncRoot()
    const pairs = this.getFolderPairs().filter((p) => p.enabled)
    if (!root && pairs.length === 0) return Promise.resolve(null)
    if (this.isPaused) return Promise.resolve(null)
    if (this.isReconciling && this.currentPass) return this.currentPass
    if (this.ports.isUnderMaintenance?.()) {
      console.info('[SyncEngine] Skipping reconcile: site is down for maintenance.')
      return Promise.resolve(null)
    }
    this.currentPass = this.runPass().finally(() => {
      this.currentPass = null
    })
    return this.currentPass
  }

  /** Ends the running pass (if any) and waits until it is over. */
  private async endRunningPass(outcome: PassOutcome): Promise<void> {
    const running = this.currentPass
    this.pass?.end(outcome)
    if (running) await running
  }

  private async runPass(): Promise<PassOutcome> {
    const startedAt = performance.now()
    const pass = this.startPass()
    const manifest = this.manager
    this.pass = pass
    this.isReconciling = true
    this.notify(false)
    manifest.beginBatch()
    // The watchdog: a pass that makes no progress for a bounded time is ended,
    // so a request that never answers cannot stop sync until a restart.
    const watchdog = setInterval(() => {
      if (this.now() - pass.lastProgress > this.stallMs) {
        console.error('[SyncEngine] The pass made no progress for ' + this.stallMs + ' ms; it is ended.')
        pass.end({ kind: 'failed', error: 'stalled' })
      }
    }, Math.max(10, Math.min(5000, this.stallMs / 4)))
    let outcome: PassOutcome
    try {
      outcome = await Promise.race([this.passWork(pass), pass.ended])
    } catch (error) {
      console.error('[SyncEngine] Reconcile error:', error)
      outcome = { kind: 'failed', error: messageOf(error) }
    } finally {
      clearInterval(watchdog)
    }
    const ended = !pass.live()
    pass.end(outcome)
    if (this.pass === pass) this.pass = null
    this.isReconciling = false
    // A pass that skipped everything changed nothing: the record is not saved
    // (saving would re-create an unmounted root's folder and marker).
    manifest.endBatch(outcome.kind !== 'skipped')
    // The pass's span, up to its record being written, for profilers and benchmarks.
    void manifest.whenWritten().then(() => reportPass(startedAt, outcome))
    // A pass of the account before, ended by a change of account, tells the new one nothing.
    if (manifest !== this.manager) return outcome
    if (ended && outcome.kind === 'failed' && outcome.error === 'stalled') {
      this.attention.add({ tree: 'root', path: '', kind: 'passSkipped', detail: 'stalled' })
    }
    this.lastOutcome = outcome
    this.notify(false)
    return outcome
  }

  private startPass(): Pass {
    const pass = new Pass(this.now)
    this.livePasses.add(pass)
    void pass.ended.then(() => this.livePasses.delete(pass))
    return pass
  }

  private async passWork(pass: Pass): Promise<PassOutcome> {
    await this.manifestManager.whenLoaded()
    const outcomes: TreeOutcome[] = []
    const root = this.getSyncRoot()
    if (root) outcomes.push(await this.runTree('root', pass, () => this.reconcileRoot(root, pass)))
    for (const pair of this.getFolderPairs()) {
      if (this.isPaused || !pass.live()) break
      if (pair.enabled) outcomes.push(await this.runTree(pair.id, pass, () => this.reconcilePair(pair, pass)))
    }
    if (!pass.live()) return { kind: 'skipped', why: 'failed' }
    const failed = outcomes.find((o): o is Extract<TreeOutcome, { kind: 'failed' }> => o.kind === 'failed')
    if (failed) return { kind: 'failed', error: failed.error }
    if (outcomes.some((o) => o.kind === 'braked')) return { kind: 'skipped', why: 'safetyBrake' }
    const skipped = outcomes.find((o): o is Extract<TreeOutcome, { kind: 'skipped' }> => o.kind === 'skipped')
    if (skipped) return { kind: 'skipped', why: skipped.why }
    if (this.isPaused) return { kind: 'skipped', why: 'paused' }
    const at = this.now()
    this.manifestManager.markFullSync(at)
    return { kind: 'ran', at }
  }

  private async runTree(id: string, pass: Pass, run: () => Promise<TreeOutcome>): Promise<TreeOutcome> {
    let outcome: TreeOutcome
    try {
      outcome = await run()
    } catch (error) {
      if (error instanceof PausedError) outcome = { kind: 'skipped', why: 'failed' }
      else {
        console.error('[SyncEngine] Reconcile error:', error)
        outcome = { kind: 'failed', error: messageOf(error) }
      }
    }
    if (pass.live()) this.lastOutcomes.set(id, outcome)
    return outcome
  }

  async syncFolderPair(id: string): Promise<void> {
    const manifest = this.manager
    if (this.currentPass) await this.currentPass
    const pair = manifest === this.manager ? this.getFolderPair(id) : undefined
    if (!pair) return
    const pass = this.startPass()
    await this.runTree(pair.id, pass, () => this.reconcilePair(pair, pass))
    pass.end({ kind: 'ran', at: this.now() })
  }

  private entriesOf(tree: TreeContext): Map<string, SyncManifestEntry> {
    const map = new Map<string, SyncManifestEntry>()
    const all = this.manifestManager.getAllEntries()
    if (tree.kind === 'root') {
      for (const k in all) if (!all[k].pairId && !k.startsWith('pair:')) map.set(k, all[k])
    } else {
      const prefix = `pair:${tree.id}:`
      for (const k in all) if (k.startsWith(prefix)) map.set(k.slice(prefix.length), all[k])
    }
    return map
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
        await this.fs.remove(t.abs) // the engine's own half-written download, never a user's file
        console.info('[SyncEngine] Cleaned up orphaned temp file: ' + t.rel)
      } catch {
        // left for the next pass
      }
    }
  }

  /**
   * A folder that another account of this machine syncs (or one inside or
   * around it) is never scanned, changed or uploaded for this one: its files
   * are that account's.
   */
  private heldByOtherAccount(folder: string): boolean {
    const other = this.manager.folderOfOtherAccount(folder)
    if (other !== null) console.warn(`[SyncEngine] Skipping ${folder}: another account of this computer syncs ${other}`)
    return other !== null
  }

  private skip(pass: Pass, tree: string, why: SkipReason, path = ''): TreeOutcome {
    pass.check()
    this.attention.set(tree, [{ tree, path, kind: 'passSkipped', detail: why }])
    return { kind: 'skipped', why }
  }

  private async reconcileRoot(root: string, pass: Pass): Promise<TreeOutcome> {
    const base = trimTrailingSlashes(root)
    const tree: TreeContext = { kind: 'root', id: 'root', base, remoteRootId: null, direction: 'two_way' }
    if (this.heldByOtherAccount(base)) return this.skip(pass, 'root', 'otherAccount')
    const entries = this.entriesOf(tree)
    // A root that is gone or lost its marker (an unmounted disk) is neither
    // scanned nor created again while entries remember it: that would look
    // like every file deleted.
    const rootThere = await this.exists(base)
    const markerThere = rootThere && (await this.exists(`${base}/${SYNC_DIR}/${ROOT_MARKER}`))
    pass.check()
    if ((entries.size > 0 || this.manifestManager.rootEntriesUnread()) && !markerThere) {
      console.warn(`[SyncEngine] Skipping the pass of ${base}: the folder or its marker is missing`)
      return this.skip(pass, 'root', 'rootMissing')
    }
    if (!rootThere) await this.fs.mkdir(base).catch(() => {})
    const selective = this.getSyncMode() === 'selective'
    const list = () =>
      fetchRemoteTree(this.drive, null, {
        selectedFolderIds: selective ? new Set(this.getSelectedFolderIds().map(String)) : undefined,
        onProgress: () => pass.step(),
      })
    const temps: { rel: string; abs: string }[] = []
    const [listing, scan] = await Promise.all([list(), this.scan(base, temps, pass)])
    pass.check()
    this.excludedRootFolderNames = listing.excludedRootFolderNames
    return this.reconcileTree(tree, entries, listing, scan, temps, pass, {
      relist: list,
      selective: selective ? { excludedRootFolderNames: listing.excludedRootFolderNames } : undefined,
    })
  }

  private scan(base: string, temps: { rel: string; abs: string }[], pass: Pass, unreadable?: string[]): Promise<ScanResult> {
    return scanDirectory(base, this.manifestManager.getIgnorePatterns(), this.fs, '', {
      onTempFile: (rel, abs) => temps.push({ rel, abs }),
      onUnreadable: (rel, error) => {
        if (rel === '') unreadable?.push(messageOf(error))
      },
      onProgress: () => pass.step(),
      now: this.now,
    })
  }

  private async reconcilePair(pair: FolderPair, pass: Pass): Promise<TreeOutcome> {
    if (this.isPaused) return { kind: 'skipped', why: 'failed' }
    if (this.heldByOtherAccount(pair.localPath)) return this.skip(pass, pair.id, 'otherAccount')
    this.manifestManager.updateFolderPair(pair.id, { status: 'syncing', errorMessage: null })
    this.notify(false)
    const fail = (why: SkipReason, message: string): TreeOutcome => {
      pass.check()
      console.error('[SyncEngine] Error syncing folder pair ' + pair.localPath + ':', message)
      this.manifestManager.updateFolderPair(pair.id, { status: 'error', errorMessage: message })
      return this.skip(pass, pair.id, why)
    }
    try {
      const base = trimTrailingSlashes(pair.localPath)
      const probe: TreeContext = { kind: 'pair', id: pair.id, base, pair, remoteRootId: pair.remoteFolderId, direction: pair.syncDirection }
      const entries = this.entriesOf(probe)
      const there = await this.exists(base)
      if (!there && entries.size > 0) return fail('rootMissing', 'Local folder inaccessible: ' + base)
      if (!there) {
        try {
          await this.fs.mkdir(base)
        } catch (error) {
          return fail('folderInaccessible', 'Local folder inaccessible: ' + messageOf(error))
        }
      }
      let remoteId = pair.remoteFolderId
      if ((remoteId === null || remoteId === undefined) && pair.remoteFolderName) {
        const helper = new Executor(this.core, probe, pass)
        const found = await helper.findRemoteFolder(pair.remoteFolderName, null)
        const folder = found ?? (await helper.makeRemoteFolder(pair.remoteFolderName, null))
        pass.check()
        if (folder) {
          remoteId = folder.id
          this.manifestManager.updateFolderPair(pair.id, { remoteFolderId: remoteId })
        }
      }
      if (remoteId === null || remoteId === undefined) return fail('remoteFolderMissing', 'The remote folder could not be found or created.')
      const tree: TreeContext = { ...probe, remoteRootId: remoteId }
      const temps: { rel: string; abs: string }[] = []
      const unreadable: string[] = []
      const list = () =>
        fetchRemoteTree(this.drive, remoteId, { logPrefix: '[SyncEngine] Failed to fetch folder subtree for parent ', onProgress: () => pass.step() })
      const [listing, scan] = await Promise.all([list(), this.scan(base, temps, pass, unreadable)])
      // The pair's own folder could not be listed: nothing of it is decided,
      // and the pair shows why instead of looking synced.
      if (unreadable.length > 0) return fail('folderInaccessible', 'Local folder inaccessible: ' + unreadable[0])
      const outcome = await this.reconcileTree(tree, entries, listing, scan, temps, pass, { relist: list })
      if (outcome.kind === 'ran') {
        this.manifestManager.updateFolderPair(pair.id, { status: 'idle', lastSyncedAt: this.now(), itemCount: scan.items.length, errorMessage: null })
      } else if (outcome.kind === 'skipped') {
        this.manifestManager.updateFolderPair(pair.id, { status: 'error', errorMessage: outcome.why })
      }
      return outcome
    } catch (error) {
      if (error instanceof PausedError) throw error
      const message = messageOf(error)
      console.error('[SyncEngine] Error syncing folder pair ' + pair.localPath + ':', error)
      if (pass.live()) this.manifestManager.updateFolderPair(pair.id, { status: 'error', errorMessage: message })
      return { kind: 'failed', error: message }
    } finally {
      this.notify(true)
    }
  }

  /** The steps every tree shares: finish interrupted replacements, hash what must be, plan, execute. */
  private async reconcileTree(
    tree: TreeContext,
    entries: Map<string, SyncManifestEntry>,
    listing: RemoteTree,
    scan: ScanResult,
    temps: { rel: string; abs: string }[],
    pass: Pass,
    more: { relist: () => Promise<RemoteTree>; selective?: { excludedRootFolderNames: ReadonlySet<string> } },
  ): Promise<TreeOutcome> {
    pass.check()
    await this.cleanTemporaries(temps)
    if (!listing.complete) return this.skip(pass, tree.id, 'listingIncomplete')
    const localPaths = new Map(scan.items.map((i) => [i.relativePath, i.absolutePath]))
    const live: TreeContext = { ...tree, localPaths }
    const executor = new Executor(this.core, live, pass)
    if (await executor.transfers.resumeReplacements(listing.items)) {
      listing = await more.relist()
      if (!listing.complete) return this.skip(pass, tree.id, 'listingIncomplete')
      entries = this.entriesOf(tree)
    }
    pass.check()
    const patterns = this.manifestManager.getIgnorePatterns()
    // What the scan found passed these very patterns already: only the
    // drive's paths and the record's are tested again.
    const scanned = scan.patterns === patterns ? localPaths : null
    const input = {
      tree: tree.kind === 'root' ? ({ kind: 'root' } as const) : ({ kind: 'pair', direction: tree.direction } as const),
      listing,
      scan,
      entries,
      rootPresent: true,
      selective: more.selective,
      safetyBrake: tree.kind === 'root' ? this.getSafetyBrake() : undefined,
      approvedDeletions: tree.kind === 'root' ? (this.approvedDeletions ?? undefined) : undefined,
      isIgnored: (key: string) => !scanned?.has(key) && this.manifestManager.isIgnored(key, patterns),
      now: this.now(),
    }
    if (tree.kind === 'root') this.approvedDeletions = null
    const rows = joinRows(input)
    const hashes = await this.hashWanted(wantedHashes(input, rows), localPaths, scan, pass)
    pass.check()
    const plan = planPass({ ...input, hashes }, rows)
    this.attention.set(tree.id, this.attentionOf(tree.id, plan, listing, scan))
    if (plan.kind === 'skip') return this.skip(pass, tree.id, plan.why === 'rootOrMarkerMissing' ? 'rootMissing' : 'listingIncomplete')
    if (plan.kind === 'brake') {
      console.warn('[SyncEngine] Mass-deletion safety brake tripped on root folder:', plan.count)
      this.activeMassDeletionAlert = {
        id: makeId('safety-alert', this.now),
        count: plan.count,
        files: plan.files,
        folders: plan.folders,
        totalBefore: plan.totalBefore,
        deletedPaths: plan.deletedPaths,
        targetRoot: tree.base,
        detectedAt: this.now(),
      }
      this.isPaused = true
      this.notify(true)
      return { kind: 'braked' }
    }
    await executor.execute(plan)
    pass.check()
    // Transfers that failed for good stay shown until a pass carries them.
    if (this.manifestManager.totals().errors > 0) {
      for (const [key, e] of this.entriesOf(tree)) {
        if (e.status === 'error') this.attention.add({ tree: tree.id, path: key, kind: 'transferFailed', detail: e.errorMessage ?? '' })
      }
    }
    return { kind: 'ran' }
  }

  /** Hashes in the core, a few at a time; a file that cannot be read becomes unknown. */
  private async hashWanted(keys: string[], paths: ReadonlyMap<string, string>, scan: ScanResult, pass: Pass): Promise<Map<string, string>> {
    const hashes = new Map<string, string>()
    await runBounded(keys, HASHES_IN_FLIGHT, async (key) => {
      if (!pass.live()) throw new PausedError()
      try {
        hashes.set(key, (await this.fs.hash(paths.get(key)!)).toLowerCase())
      } catch {
        scan.unknown.push(key)
      }
      pass.progress()
    })
    return hashes
  }

  private attentionOf(tree: string, plan: Plan, listing: RemoteTree, scan: ScanResult): AttentionItem[] {
    const items: AttentionItem[] = []
    for (const r of listing.refused) items.push({ tree, path: r.path ? `${r.path}/${r.name}` : r.name, kind: 'nameRefused', detail: r.why })
    if (plan.kind !== 'run') return items
    const heldKeys = new Set(plan.held.map((h) => h.key))
    const coveredByParent = (key: string) => {
      for (let k = key.slice(0, Math.max(0, key.lastIndexOf('/'))); k; k = k.slice(0, Math.max(0, k.lastIndexOf('/')))) if (heldKeys.has(k)) return true
      return false
    }
    const unreadable = new Set(scan.unknown)
    for (const h of plan.held) {
      if (coveredByParent(h.key)) continue
      if (h.why === 'nameClash') items.push({ tree, path: h.key, kind: 'nameClash' })
      else if (h.why === 'badName') items.push({ tree, path: h.key, kind: 'nameRefused', detail: 'local' })
      else if (h.why === 'typeChange') items.push({ tree, path: h.key, kind: 'typeChange' })
      else if (h.why === 'unknown' && (unreadable.has(h.key) || unreadable.has(''))) items.push({ tree, path: h.key, kind: 'unreadable' })
    }
    if (unreadable.has('') && !items.some((i) => i.kind === 'unreadable')) items.push({ tree, path: '', kind: 'unreadable' })
    return items
  }

  /** The transfers of a tree outside any pass (conflict resolution, tests). */
  transfersFor(tree: TreeContext): SyncTransfers {
    return new SyncTransfers(this.core, tree, RESTING)
  }

  // -- conflict resolution ----------------------------------------------------------

  private treeOfConflict(conflict: SyncConflict): TreeContext | null {
    if (conflict.pairId) {
      const pair = this.getFolderPair(conflict.pairId)
      return pair
        ? { kind: 'pair', id: pair.id, base: trimTrailingSlashes(pair.localPath), pair, remoteRootId: pair.remoteFolderId, direction: pair.syncDirection }
        : null
    }
    const root = this.getSyncRoot()
    return root ? { kind: 'root', id: 'root', base: trimTrailingSlashes(root), remoteRootId: null, direction: 'two_way' } : null
  }

  async resolveConflict(id: string, choice: 'cloud' | 'local' | 'both'): Promise<void> {
    const conflict = this.conflicts.get(id)
    if (!conflict) return
    console.info('[SyncEngine] Resolving conflict ' + id + ' with choice: ' + choice)
    try {
      const tree = this.treeOfConflict(conflict)
      if (!tree) throw new Error('The folder of this conflict is no longer synced.')
      const t = this.transfersFor(tree)
      const key = normalizeRelativePath(conflict.relativePath)
      const copyKey = conflict.conflictedLocalPath.slice(tree.base.length + 1)
      const entry = this.manifestManager.getEntry(keyOf(tree, key))
      const current = await t.statItem(conflict.localPath, key)
      const remote = this.remoteOfConflict(entry, conflict)
      if (choice === 'cloud') {
        // The copy goes to the user's trash here and to the drive's trash through the next pass: both recoverable.
        if (conflict.conflictedLocalPath !== conflict.localPath) await this.fs.trash(conflict.conflictedLocalPath).catch(() => {})
        if (!current || remoteChangedSince(entry, remote)) await t.download(key, remote, current)
      } else if (choice === 'local') {
        const copy = await t.statItem(conflict.conflictedLocalPath, copyKey)
        if (copy && current) {
          // The cloud version stays in the drive's trash; the local copy takes its place.
          await this.fs.trash(conflict.localPath)
          await this.fs.rename(conflict.conflictedLocalPath, conflict.localPath)
          const placed = await t.statItem(conflict.localPath, key)
          if (placed) await t.upload(key, placed, remote)
        }
      } else if (!current || remoteChangedSince(entry, remote)) {
        await t.download(key, remote, current)
      }
    } catch (error) {
      console.error('[SyncEngine] Failed executing conflict resolution for ' + id + ':', error)
    } finally {
      this.conflicts.delete(id)
      this.notify(true)
    }
  }

  private remoteOfConflict(entry: SyncManifestEntry | undefined, conflict: SyncConflict): DriveEntry {
    return {
      id: entry?.remoteId ?? conflict.remoteId,
      name: conflict.remoteName,
      size: conflict.remoteSize,
      updated_at: entry?.remoteUpdatedAt ?? conflict.remoteUpdatedAt,
      parent_id: entry?.remoteParentId ?? null,
      hash: entry?.hash ?? undefined,
    }
  }
}

function remoteChangedSince(entry: SyncManifestEntry | undefined, remote: DriveEntry): boolean {
  return !entry || String(entry.remoteId) !== String(remote.id) || (entry.remoteUpdatedAt ?? '') !== (remote.updated_at ?? '')
}
