// Moving content: downloads, uploads (a replacement of a drive entry among
// them), and the handling of two versions under one name.

import { entryDisplayName, formatBytes } from '../drive/helpers'
import { randomBase36, randomUuid } from '../random'
import { isRemoteFolder } from './planner'
import { TEMP_PREFIX } from './scan'
import { temporaryName } from '../transfers/temporaryName'
import {
  absolute,
  baseName,
  factsOf,
  keyOf,
  messageOf,
  parentIdFor,
  parentOf,
  PausedError,
  record,
  type PassScope,
  type SyncConflict,
  type SyncCore,
  type SyncTask,
  type TreeContext,
} from './context'
import type { DriveEntry, Id, LocalScanItem, RemoteTreeItem, SyncManifestEntry } from './types'
import type { FsStat } from './ports'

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

/** A temporary name beside `name`, within the 255 bytes a file name may have. */
function syncTemporaryName(name: string): string {
  return temporaryName(`${TEMP_PREFIX}${randomBase36().slice(0, 8)}-`, name, '')
}

const remoteHashOf = (remote: DriveEntry): string | null => {
  const h = typeof remote.hash === 'string' ? remote.hash.toLowerCase() : null
  return h && /^[0-9a-f]{64}$/.test(h) ? h : null
}

type Stat = { size: number; mtime: number | null; mtimeNs?: string; ino?: string; isFile: boolean }

/** Whether what stands at a path now is the item the scan saw. */
function stillAsScanned(current: Stat | null, expect: LocalScanItem): boolean {
  if (!current || !current.isFile || current.size !== expect.size || (current.mtime ?? 0) !== expect.mtime) return false
  if (expect.mtimeNs && current.mtimeNs && expect.mtimeNs !== current.mtimeNs) return false
  return !(expect.ino && current.ino && expect.ino !== current.ino)
}

/**
 * How long a transfer runs before its file shows as syncing: a small file is
 * done sooner, and its badge would cost a round trip to the shell only to be
 * replaced at once.
 */
export const SYNCING_BADGE_AFTER_MS = 500

export class SyncTransfers {
  /** Per running task: takes its controller off the pass's signal. */
  private readonly unlinks = new Map<string, () => void>()
  /** Hashes of files about to go up, each with the status it was taken at, by path. */
  private readonly hashes = new Map<string, Promise<{ hash: string; size: number; mtime: number } | null>>()

  constructor(
    private readonly core: SyncCore,
    private readonly tree: TreeContext,
    private readonly scope: PassScope,
  ) {}

  private async lstat(path: string): Promise<(Stat & { ctimeNs?: string }) | null> {
    try {
      return await this.core.fs.lstat(path)
    } catch {
      return null
    }
  }

  /** Sets a badge, then gives the file's status: one call where the shell answers both. */
  private async badgeThenStat(path: string, status: 'synced'): Promise<(Stat & { ctimeNs?: string }) | null> {
    const native = this.core.native
    if (native.setSyncBadgeWithStatus) {
      const st = await native.setSyncBadgeWithStatus(path, status).catch(() => null)
      if (st) return st
    } else await native.setSyncBadge(path, status)
    return this.lstat(path)
  }

  /**
   * Shows the file as syncing once its transfer has run a while. The returned
   * call withdraws a badge not yet sent, or waits for one sent, so that no
   * later badge is overtaken by it; it gives whether one was sent.
   */
  private syncingBadge(path: string): () => Promise<boolean> {
    let sent: Promise<void> | null = null
    const timer = setTimeout(() => {
      sent = this.core.native.setSyncBadge(path, 'syncing').catch(() => {})
    }, SYNCING_BADGE_AFTER_MS)
    return async () => {
      clearTimeout(timer)
      await sent
      return sent !== null
    }
  }

  /**
   * Starts hashing a file whose upload comes soon: its upload then begins at
   * the service, its slot not waiting on the disk. A file the upload hashes in
   * the call that sends it is left to that call.
   */
  hashAhead(local: LocalScanItem): void {
    const hashWithStatus = this.core.fs.hashWithStatus
    if (!hashWithStatus || this.hashes.has(local.absolutePath) || this.core.transfers.hashesItself?.(local.size)) return
    this.hashes.set(local.absolutePath, hashWithStatus(local.absolutePath).catch(() => null))
  }

  /**
   * The hash taken ahead, if it was taken of the file as the scan saw it.
   * Invariant: an upload names a content hash only when it was taken at the status the upload expects, and the byte
   * step refuses a file no longer at that status, so no upload is recorded as a content it did not send.
   */
  private async hashTaken(local: LocalScanItem): Promise<string | undefined> {
    const pending = this.hashes.get(local.absolutePath)
    if (!pending) return undefined
    this.hashes.delete(local.absolutePath)
    const taken = await pending
    return taken && taken.size === local.size && taken.mtime === local.mtime ? taken.hash : undefined
  }

  // -- tasks ------------------------------------------------------------------

  private newTask(prefix: 'sync-down' | 'sync-up', relativePath: string, totalBytes: number): SyncTask {
    const task: SyncTask = {
      id: makeId(prefix, this.core.now),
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
    this.core.tasks.set(task.id, task)
    return task
  }

  private endTask(task: SyncTask): void {
    this.core.controllers.delete(task.id)
    this.unlinks.get(task.id)?.()
    this.unlinks.delete(task.id)
    setTimeout(() => {
      this.core.tasks.delete(task.id)
      this.core.notify(false)
    }, this.core.taskLingerMs)
  }

  private progressOf(task: SyncTask, started: number) {
    return (p: { transferred: number; total: number }) => {
      this.scope.progress()
      if (!p.total) return
      const elapsed = Math.max(1, this.core.now() - started) / 1000
      task.progress = Math.round((p.transferred / p.total) * 100)
      task.transferredBytes = p.transferred
      task.speedBytesPerSec = Math.round(p.transferred / elapsed)
      task.speedFormatted = `${formatBytes(task.speedBytesPerSec)}/s`
      this.core.notify(false)
    }
  }

  /** A controller that the pause, the task and the end of the pass all abort. */
  private controllerFor(task: SyncTask): AbortController {
    const controller = new AbortController()
    this.core.controllers.set(task.id, controller)
    if (this.scope.signal.aborted) controller.abort(new PausedError())
    else {
      // Taken off again when the task ends: a pass of 10,000 transfers kept
      // 10,000 listeners on its signal, each new one costing more to add.
      const signal = this.scope.signal
      const onEnd = () => controller.abort(new PausedError())
      signal.addEventListener('abort', onEnd, { once: true })
      this.unlinks.set(task.id, () => signal.removeEventListener('abort', onEnd))
    }
    return controller
  }

  private async withRetries<T>(task: SyncTask, controller: AbortController, attempt: () => Promise<T>): Promise<T> {
    let lastError: unknown = null
    for (let n = 1; n <= 3; n++) {
      if (this.core.isPaused() || controller.signal.aborted) throw new PausedError()
      task.retryCount = n - 1
      try {
        return await attempt()
      } catch (error) {
        if (controller.signal.aborted || this.core.isPaused()) throw new PausedError()
        lastError = error
        if (n < 3) await new Promise((r) => setTimeout(r, this.core.retryDelayMs * n))
      }
    }
    throw lastError
  }

  /** Keeps what the record knew and marks it failed: nothing is ever deleted on an error entry's account. */
  private recordFailure(key: string, base: Partial<SyncManifestEntry>, message: string): void {
    const previous = this.core.manifest.getEntry(keyOf(this.tree, key))
    record(this.core, this.scope, {
      localMtime: 0,
      localSize: 0,
      ...(previous ?? {}),
      ...base,
      relativePath: keyOf(this.tree, key),
      pairId: this.tree.pair?.id ?? null,
      remoteId: previous?.remoteId ?? base.remoteId ?? null,
      remoteParentId: previous?.remoteParentId ?? base.remoteParentId ?? null,
      isFolder: false,
      status: 'error',
      errorMessage: message,
    })
  }

  /** A transfer that went through: the file is recorded as synced with the facts it has now, and its task ends. */
  private recordSynced(
    task: SyncTask,
    entryKey: string,
    remote: DriveEntry | null,
    parentId: Id | null,
    facts: Parameters<typeof factsOf>[0],
    hash: string | null,
  ): void {
    record(this.core, this.scope, {
      relativePath: entryKey,
      pairId: this.tree.pair?.id ?? null,
      remoteId: remote?.id ?? null,
      remoteParentId: parentId,
      isFolder: false,
      ...factsOf(facts, this.core.now()),
      remoteUpdatedAt: remote?.updated_at ?? new Date(this.core.now()).toISOString(),
      hash,
      status: 'synced',
      lastSyncedAt: this.core.now(),
    })
    task.status = 'completed'
    task.progress = 100
    this.core.notify(true)
  }

  // -- download ---------------------------------------------------------------

  /**
   * Downloads to a temporary name beside the target, then renames it into
   * place, but only when what stands at the target is still what the scan
   * saw (`expect`, or nothing); the plan allowed replacing only a version
   * the drive already held. Anything else is left for the next pass.
   */
  async download(key: string, remote: DriveEntry, expect: LocalScanItem | null): Promise<boolean> {
    const name = entryDisplayName(remote)
    const rel = parentOf(key) ? `${parentOf(key)}/${name}` : name
    const target = absolute(this.tree, rel)
    const task = this.newTask('sync-down', rel, typeof remote.size === 'number' ? remote.size : 0)
    this.core.notify(false)
    const syncing = this.syncingBadge(target)
    const controller = this.controllerFor(task)
    const started = this.core.now()
    const tmp = `${parentOf(target)}/${syncTemporaryName(name)}`
    try {
      const bytes = await this.withRetries(task, controller, () =>
        this.core.transfers.download(remote, tmp, controller.signal, this.progressOf(task, started)),
      )
      if (!this.scope.live()) throw new PausedError()
      await syncing()
      // The badge goes on before the file takes its name, so the change time recorded below is the last one.
      await this.core.native.setSyncBadge(tmp, 'synced')
      const current = await this.lstat(target)
      if (expect === null ? current !== null : !stillAsScanned(current, expect)) {
        await this.core.fs.remove(tmp).catch(() => {})
        task.status = 'failed'
        task.error = 'The local file changed while it was downloaded'
        return false
      }
      await this.core.fs.rename(tmp, target)
      const st = await this.lstat(target)
      const facts = { size: bytes, mtime: st?.mtime ?? this.core.now(), mtimeNs: st?.mtimeNs, ctimeNs: st?.ctimeNs, ino: st?.ino }
      this.recordSynced(task, keyOf(this.tree, key), remote, remote.parent_id ?? this.tree.remoteRootId ?? null, facts, remoteHashOf(remote))
      return true
    } catch (error) {
      await this.core.fs.remove(tmp).catch(() => {})
      await syncing()
      if (error instanceof PausedError) throw error
      const message = messageOf(error, 'Download failed')
      console.error('[SyncEngine] Failed downloading remote file ' + rel + ' after 3 attempts:', error)
      task.status = 'failed'
      task.error = message
      void this.core.native.setSyncBadge(target, 'conflict')
      this.recordFailure(key, { remoteId: remote.id, remoteParentId: remote.parent_id ?? null }, message)
      this.core.notify(true)
      return false
    } finally {
      this.endTask(task)
    }
  }

  // -- upload -----------------------------------------------------------------

  /**
   * Uploads a local file. Replacing a drive entry (a local edit), the new
   * content goes up first under a free name, then the old entry goes to the
   * drive's trash, then the new one takes the old name: one entry remains
   * and no version is lost. The intent is recorded before the first step, so
   * a pass cut short anywhere is finished by the next one, never reverted.
   */
  async upload(key: string, local: LocalScanItem, replaces: DriveEntry | null, hash?: string): Promise<boolean> {
    const parentId = replaces ? (replaces.parent_id ?? this.tree.remoteRootId) : parentIdFor(this.core, this.tree, key)
    if (parentId === undefined) return false // its folder is not on the drive: shown where the folder failed
    const name = baseName(key)
    const entryKey = keyOf(this.tree, key)
    const task = this.newTask('sync-up', key, local.size)
    this.core.notify(false)
    const syncing = this.syncingBadge(local.absolutePath)
    const controller = this.controllerFor(task)
    const started = this.core.now()
    try {
      if (replaces) {
        const content = hash ?? (await this.core.fs.hash(local.absolutePath).catch(() => null))
        await this.noteIntent(entryKey, { oldId: replaces.id, newId: null, name, parentId, hash: content }, replaces)
      }
      const taken = replaces ? undefined : await this.hashTaken(local)
      // A plain upload's transfer may set the badge itself once the drive holds the content (one call
      // where two were); a replacement's new entry is not the file's until it took the old one's name.
      let badged: FsStat | null = null
      let entry = await this.withRetries(task, controller, () => {
        badged = null
        return this.core.transfers.upload({
          localPath: local.absolutePath,
          size: local.size,
          mtime: local.mtime,
          hash: taken,
          name,
          parentId,
          relativePath: key,
          signal: controller.signal,
          onProgress: this.progressOf(task, started),
          ...(replaces ? {} : { badge: { status: 'synced' as const, done: (st: FsStat) => void (badged = st) } }),
        })
      })
      if (!this.scope.live()) throw new PausedError()
      if (entry && replaces && String(replaces.id) !== String(entry.id)) {
        const current = this.core.manifest.getEntry(entryKey)
        await this.noteIntent(entryKey, { ...current!.replacing!, newId: entry.id }, replaces)
        entry = await this.finishReplacement(replaces.id, entry, name)
      }
      // Invariant: a file shows "synced" only for content the drive holds. The badge goes on first, so that
      // the change time recorded is the file's last; the facts are the scan's only while the status after
      // the badge is still as scanned (a file edited since is recorded as changed and goes up next pass).
      // A "syncing" badge sent while the transfer ran may have landed after the transfer's own "synced":
      // the badge is set again. Any failure below this sets "conflict" over a badge the transfer set.
      const syncingSent = await syncing()
      const st: (Stat & { ctimeNs?: string }) | null = badged && !syncingSent ? badged : await this.badgeThenStat(local.absolutePath, 'synced')
      const facts = st && stillAsScanned(st, local) ? { ...local, ctimeNs: st.ctimeNs } : local
      this.recordSynced(task, entryKey, entry, parentId, facts, (entry && remoteHashOf(entry)) ?? hash ?? null)
      return true
    } catch (error) {
      await syncing()
      if (error instanceof PausedError) throw error
      const message = messageOf(error, 'Upload failed')
      console.error('[SyncEngine] Upload error for ' + key + ' after 3 attempts:', error)
      task.status = 'failed'
      task.error = message
      void this.core.native.setSyncBadge(local.absolutePath, 'conflict')
      // What was last synced stays recorded (an edit that failed to go up is
      // still an edit against it); a replacement begun stays to be finished.
      this.recordFailure(key, { remoteParentId: parentId, ...(replaces ? {} : { localMtime: local.mtime, localSize: local.size }) }, message)
      this.core.notify(true)
      return false
    } finally {
      this.endTask(task)
    }
  }

  /** Records a replacement's progress where a kill cannot lose it before the next step starts. */
  private async noteIntent(entryKey: string, intent: NonNullable<SyncManifestEntry['replacing']>, replaces: DriveEntry): Promise<void> {
    const previous = this.core.manifest.getEntry(entryKey)
    record(this.core, this.scope, {
      localMtime: 0,
      localSize: 0,
      remoteUpdatedAt: replaces.updated_at ?? '',
      status: 'synced',
      ...(previous ?? {}),
      relativePath: entryKey,
      pairId: this.tree.pair?.id ?? null,
      remoteId: previous?.remoteId ?? replaces.id,
      remoteParentId: previous?.remoteParentId ?? intent.parentId,
      isFolder: false,
      replacing: intent,
    })
    await this.core.manifest.saveIntents()
  }

  /** Trashes the old entry and gives the new one its name. */
  private async finishReplacement(oldId: Id, fresh: DriveEntry, name: string): Promise<DriveEntry> {
    await this.core.drive.trash([oldId])
    this.scope.progress()
    if (entryDisplayName(fresh) !== name) fresh = await this.core.drive.update(fresh.id, { name })
    return fresh
  }

  /**
   * Finishes the replacements an earlier pass began: the new entry (by its
   * id, or found by its content beside the old one when the upload's answer
   * was lost) takes the name; without one, the intent is dropped and the pass
   * decides anew. Gives whether anything changed on the drive.
   */
  async resumeReplacements(items: RemoteTreeItem[]): Promise<boolean> {
    const prefix = this.tree.kind === 'root' ? null : `pair:${this.tree.id}:`
    const pending = this.core.manifest
      .listEntries()
      .filter((e) => e.replacing && (prefix === null ? !e.pairId && !e.relativePath.startsWith('pair:') : e.relativePath.startsWith(prefix)))
    if (!pending.length) return false
    const byId = new Map(items.map((i) => [String(i.entry.id), i.entry]))
    const known = new Set(this.core.manifest.listEntries().map((e) => String(e.remoteId)))
    let changed = false
    for (const e of pending) {
      const intent = e.replacing!
      let fresh = intent.newId != null ? byId.get(String(intent.newId)) : undefined
      if (!fresh && intent.hash) {
        fresh = items.find(
          (i) =>
            !isRemoteFolder(i.entry) &&
            String(i.entry.parent_id ?? this.tree.remoteRootId) === String(intent.parentId) &&
            !known.has(String(i.entry.id)) &&
            remoteHashOf(i.entry) === intent.hash &&
            entryDisplayName(i.entry) !== intent.name,
        )?.entry
      }
      try {
        if (fresh && String(fresh.id) !== String(intent.oldId)) {
          if (byId.has(String(intent.oldId))) await this.core.drive.trash([intent.oldId])
          fresh = await this.finishReplacement(intent.oldId, fresh, intent.name).catch(async () => {
            // The old entry went already; only the name is left to give.
            return entryDisplayName(fresh!) !== intent.name ? this.core.drive.update(fresh!.id, { name: intent.name }) : fresh!
          })
          const { replacing: _, ...rest } = e
          record(this.core, this.scope, {
            ...rest,
            remoteId: fresh.id,
            remoteParentId: intent.parentId,
            remoteUpdatedAt: fresh.updated_at ?? rest.remoteUpdatedAt,
            hash: remoteHashOf(fresh) ?? intent.hash ?? rest.hash,
          })
          changed = true
        } else {
          const { replacing: _, ...rest } = e
          record(this.core, this.scope, rest)
        }
      } catch (error) {
        // Left recorded: the next pass tries again.
        console.warn('[SyncEngine] Could not finish replacing ' + e.relativePath + ':', error)
      }
    }
    await this.core.manifest.saveIntents()
    return changed
  }

  // -- conflicts --------------------------------------------------------------

  /** A free local path for a conflicted copy: an existing file is never overwritten. */
  private async freeConflictName(key: string): Promise<string> {
    const first = conflictedCopyName(key, new Date(this.core.now()))
    if (!(await this.lstat(absolute(this.tree, first)))) return first
    const dot = first.lastIndexOf('.')
    const slash = first.lastIndexOf('/')
    const [base, ext] = dot > slash + 1 ? [first.slice(0, dot), first.slice(dot)] : [first, '']
    for (let n = 2; ; n++) {
      const candidate = `${base} ${n}${ext}`
      if (!(await this.lstat(absolute(this.tree, candidate)))) return candidate
    }
  }

  /**
   * Two versions under one name, neither ever held by the other side. Every
   * strategy keeps both: "prefer_local" keeps the drive's version as a copy
   * on the drive and sends the local one under the name; "prefer_cloud" and
   * "keep_both" move the local version aside as a copy (sent up as well,
   * except in a download-only pair) and bring the drive's version to the
   * name; only "keep_both" asks the user afterwards.
   */
  async conflict(key: string, remote: DriveEntry, local: LocalScanItem, uploadCopy: boolean): Promise<void> {
    const strategy = uploadCopy ? this.core.strategy() : 'prefer_cloud'
    try {
      const current = await this.lstat(local.absolutePath)
      if (!stillAsScanned(current, local)) return // changed since the scan: the next pass decides
      const copyKey = await this.freeConflictName(key)
      if (strategy === 'prefer_local') {
        // The drive's version is renamed to the copy's name first: nothing can replace it then.
        await this.core.drive.update(remote.id, { name: baseName(copyKey) })
        this.scope.progress()
        await this.upload(key, local, null)
        return
      }
      const copyPath = absolute(this.tree, copyKey)
      // The local version moves aside first: no step below can overwrite it.
      await this.core.fs.rename(local.absolutePath, copyPath)
      this.scope.progress()
      if (strategy === 'keep_both') {
        const id = 'conflict-' + (this.tree.pair ? this.tree.pair.id + '-' : '') + key
        this.core.conflicts.set(id, {
          id,
          relativePath: key,
          pairId: this.tree.pair?.id ?? null,
          remoteId: remote.id,
          remoteName: entryDisplayName(remote),
          remoteSize: typeof remote.size === 'number' ? remote.size : 0,
          remoteUpdatedAt: remote.updated_at ?? '',
          localPath: local.absolutePath,
          localSize: local.size,
          localMtime: local.mtime,
          conflictedLocalPath: copyPath,
          detectedAt: this.core.now(),
        } satisfies SyncConflict)
        this.core.notify(false)
      }
      await this.download(key, remote, null)
      if (!uploadCopy) return
      const st = await this.lstat(copyPath)
      if (!st) return
      await this.upload(
        copyKey,
        { absolutePath: copyPath, relativePath: copyKey, isFolder: false, size: st.size, mtime: st.mtime ?? this.core.now(), mtimeNs: st.mtimeNs, ino: st.ino, ctimeNs: st.ctimeNs },
        null,
      )
    } catch (error) {
      if (error instanceof PausedError) throw error
      console.error('[SyncEngine] Conflict resolution failed for ' + key + ':', error)
    }
  }

  async statItem(path: string, key: string): Promise<LocalScanItem | null> {
    const st = await this.lstat(path)
    if (!st || !st.isFile) return null
    return { absolutePath: path, relativePath: key, isFolder: false, size: st.size, mtime: st.mtime ?? this.core.now(), mtimeNs: st.mtimeNs, ino: st.ino, ctimeNs: st.ctimeNs }
  }
}
