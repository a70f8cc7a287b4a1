// Carrying out a plan: its actions in phases (folders, moves, records,
// transfers, deletions), each job re-checking what it replaces or removes
// and recording its own outcome.

import { isRemoteFolder, type Plan, type SyncAction } from './planner'
import {
  absolute,
  baseName,
  factsOf,
  gate,
  keyOf,
  messageOf,
  parentIdFor,
  parentOf,
  PausedError,
  record,
  runBounded,
  unrecord,
  type PassScope,
  type SyncCore,
  type TreeContext,
} from './context'
import { SyncTransfers } from './transfers'
import type { DriveEntry, Id, LocalScanItem, SyncManifestEntry } from './types'

type Of<K extends SyncAction['kind']> = Extract<SyncAction, { kind: K }>

/** The most transfers a pass runs at once: the ceiling of the sync setting. */
export const MOST_TRANSFERS = 8
/** A file up to this size moves in one request: its time is round trips, not bytes. */
export const SMALL_TRANSFER_BYTES = 1024 * 1024

const depth = (key: string) => key.split('/').length
const within = (key: string, folder: string) => key.startsWith(folder + '/')

export class Executor {
  readonly transfers: SyncTransfers

  constructor(
    private readonly core: SyncCore,
    private readonly tree: TreeContext,
    private readonly scope: PassScope,
  ) {
    this.transfers = new SyncTransfers(core, tree, scope)
  }

  private check(): void {
    if (this.core.isPaused() || !this.scope.live()) throw new PausedError()
  }

  private attention(path: string, kind: 'folderNotCreated' | 'trashFailed' | 'transferFailed', detail?: string): void {
    if (this.scope.live()) this.core.attention.add({ tree: this.tree.id, path, kind, detail })
  }

  /** Runs a plan's actions in their phases. */
  async execute(plan: Extract<Plan, { kind: 'run' }>): Promise<void> {
    const { actions } = plan
    const of = <K extends SyncAction['kind']>(...kinds: K[]) =>
      actions.filter((a): a is Of<K> => (kinds as string[]).includes(a.kind))

    // Folders, parents before children.
    const folders = of('createLocalFolder', 'createRemoteFolder').sort((a, b) => depth(a.key) - depth(b.key))
    for (const a of folders) {
      this.check()
      if (a.kind === 'createLocalFolder') await this.createLocalFolder(a.key, a.remote)
      else await this.createRemoteFolder(a.key, a.local)
    }
    this.core.notify(true)
    // Moves before anything could delete what moved.
    for (const a of of('moveRemote')) {
      this.check()
      await this.moveRemote(a)
    }
    for (const a of of('moveLocal')) {
      this.check()
      await this.moveLocal(a)
    }
    for (const a of of('adopt', 'refreshEntry')) this.storeEntry(a.key, a.remote, a.local, a.hash)
    for (const a of of('forget')) unrecord(this.core, this.scope, keyOf(this.tree, a.key))
    for (const b of plan.badges) void this.core.native.setSyncBadge(absolute(this.tree, b.key), b.status)
    this.core.notify(true)
    await this.transfer(
      of('download', 'conflict'),
      (a) => a.kind === 'download' && Number(a.remote.size) <= SMALL_TRANSFER_BYTES,
      (a) => (a.kind === 'download' ? this.transfers.download(a.key, a.remote, a.expect) : this.transfers.conflict(a.key, a.remote, a.local, a.uploadCopy)),
    )
    // New small files are hashed a few uploads ahead of their turn.
    const ahead = of('upload').filter((a) => !a.replaces && a.local.size <= SMALL_TRANSFER_BYTES)
    let hashed = 0
    const hashUpTo = (n: number) => {
      for (; hashed < Math.min(n, ahead.length); hashed++) this.transfers.hashAhead(ahead[hashed]!.local)
    }
    let started = 0
    await this.transfer(
      of('upload'),
      (a) => a.local.size <= SMALL_TRANSFER_BYTES,
      (a) => {
        if (!a.replaces && a.local.size <= SMALL_TRANSFER_BYTES) hashUpTo(++started + MOST_TRANSFERS)
        return this.transfers.upload(a.key, a.local, a.replaces, a.hash)
      },
    )
    // Deletions last: files, then folders deepest first. What a folder that
    // goes holds goes with it, in one request or into the trash whole.
    const deletions = of('deleteRemote', 'deleteLocal')
    const goingFolders = deletions.filter((a) => a.entry.isFolder)
    const covered = (a: Of<'deleteRemote' | 'deleteLocal'>) => goingFolders.some((f) => f.kind === a.kind && within(a.key, f.key))
    const order = (a: Of<'deleteRemote' | 'deleteLocal'>, b: Of<'deleteRemote' | 'deleteLocal'>) =>
      (a.entry.isFolder ? 1 : 0) - (b.entry.isFolder ? 1 : 0) || depth(b.key) - depth(a.key)
    for (const a of deletions.filter((d) => !covered(d)).sort(order)) {
      this.check()
      if (a.kind === 'deleteRemote') await this.deleteRemote(a.key, a.entry, a.remote)
      else await this.deleteLocal(a.key, a.entry, a.expect, deletions.filter((d) => d.kind === 'deleteLocal' && within(d.key, a.key)) as Of<'deleteLocal'>[])
    }
  }

  /**
   * Runs transfers: small files up to the setting's ceiling at once, as each
   * waits on round trips rather than on the line (three at a time left the
   * line idle); larger ones and conflicts (several transfers each) within the
   * setting; never more than the ceiling in all.
   */
  private async transfer<A>(items: A[], isSmall: (a: A) => boolean, job: (a: A) => Promise<unknown>): Promise<void> {
    const all = gate(MOST_TRANSFERS)
    const run = (a: A) =>
      all(async () => {
        this.check()
        await job(a)
      })
    const outcomes = await Promise.allSettled([
      runBounded(items.filter(isSmall), MOST_TRANSFERS, run),
      runBounded(
        items.filter((a) => !isSmall(a)),
        this.core.maxConcurrent(),
        run,
      ),
    ])
    const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected')
    if (failed) throw failed.reason
  }

  private storeEntry(key: string, remote: DriveEntry, local: LocalScanItem, hash?: string, extra: Partial<SyncManifestEntry> = {}): void {
    const folder = isRemoteFolder(remote)
    record(this.core, this.scope, {
      relativePath: keyOf(this.tree, key),
      pairId: this.tree.pair?.id ?? null,
      remoteId: remote.id,
      remoteParentId: remote.parent_id ?? this.tree.remoteRootId ?? null,
      isFolder: folder,
      ...factsOf(folder ? { ...local, size: 0 } : local, this.core.now()),
      remoteUpdatedAt: remote.updated_at ?? '',
      hash: folder ? null : (hash ?? (typeof remote.hash === 'string' ? remote.hash : null)),
      status: 'synced',
      lastSyncedAt: this.core.now(),
      ...extra,
    })
  }

  private async createLocalFolder(key: string, remote: DriveEntry): Promise<void> {
    const path = absolute(this.tree, key)
    try {
      await this.core.fs.mkdir(path)
      const st = await this.core.fs.lstat(path)
      if (!st.isDirectory) return
      this.storeEntry(key, remote, { absolutePath: path, relativePath: key, isFolder: true, size: 0, mtime: st.mtime ?? this.core.now(), ino: st.ino })
    } catch (error) {
      console.warn('[SyncEngine] Could not create the local folder ' + key + ':', error)
    }
  }

  private async createRemoteFolder(key: string, local: LocalScanItem): Promise<void> {
    const parentId = parentIdFor(this.core, this.tree, key)
    if (parentId === undefined) return // its parent could not be created: shown there
    const name = baseName(key)
    const folder = (await this.findRemoteFolder(name, parentId)) ?? (await this.makeRemoteFolder(name, parentId))
    if (folder) this.storeEntry(key, { ...folder, type: 'folder', parent_id: parentId }, local)
    else this.attention(key, 'folderNotCreated')
  }

  async findRemoteFolder(name: string, parentId: Id | null): Promise<DriveEntry | null> {
    try {
      const wanted = name.normalize('NFC').toLowerCase()
      for (let page = 1; ; page++) {
        const answer = await this.core.drive.listPage(parentId, page)
        const hit = answer.folders.find((f) => String(f.name ?? '').normalize('NFC').toLowerCase() === wanted)
        if (hit) return hit
        if (!answer.hasMore) return null
      }
    } catch (error) {
      console.error('[SyncEngine] Failed to lookup remote folder by name ' + name + ':', error)
      return null
    }
  }

  async makeRemoteFolder(name: string, parentId: Id | null): Promise<DriveEntry | null> {
    try {
      return await this.core.drive.createFolder(name, parentId)
    } catch (error) {
      console.error('[SyncEngine] Failed to create remote folder ' + name + ':', error)
      return null
    }
  }

  /** The item and everything recorded below it now live at the new path. */
  private rekey(from: string, to: string, moved: SyncManifestEntry): void {
    if (!this.scope.live()) return
    const fromKey = keyOf(this.tree, from)
    const toKey = keyOf(this.tree, to)
    if (moved.isFolder) {
      for (const e of this.core.manifest.listEntries()) {
        const k = e.relativePath
        if (!within(k, fromKey)) continue
        this.core.manifest.removeEntry(k)
        this.core.manifest.setEntry({ ...e, relativePath: toKey + k.slice(fromKey.length) })
      }
    }
    unrecord(this.core, this.scope, fromKey)
    record(this.core, this.scope, moved)
  }

  private async moveRemote(a: Of<'moveRemote'>): Promise<void> {
    const parentId = parentIdFor(this.core, this.tree, a.to)
    if (parentId === undefined) return
    console.info('[SyncEngine] Detected local move/rename: ' + a.from + ' -> ' + a.to)
    const remoteId = a.entry.remoteId ?? a.remote.id
    let moved: DriveEntry | null = null
    try {
      const sameName = baseName(a.from) === baseName(a.to)
      const sameParent = String(a.remote.parent_id ?? this.tree.remoteRootId) === String(parentId)
      if (sameName && !sameParent) {
        const answer = await this.core.drive.move([remoteId], parentId)
        moved = answer.find((e) => String(e.id) === String(remoteId)) ?? { ...a.remote, parent_id: parentId }
      } else {
        moved = await this.core.drive.update(remoteId, { name: baseName(a.to), ...(sameParent ? {} : { parentId }) })
      }
    } catch (error) {
      console.warn('[SyncEngine] Fast move failed, falling back to upload:', error)
      return // the next pass sees a new path and a missing one, and copes without a move
    }
    if (!this.scope.live()) return
    this.rekey(a.from, a.to, {
      ...a.entry,
      relativePath: keyOf(this.tree, a.to),
      remoteParentId: parentId,
      remoteUpdatedAt: a.entry.isFolder ? a.entry.remoteUpdatedAt : (moved?.updated_at ?? a.entry.remoteUpdatedAt),
      ...(a.entry.isFolder ? { ino: a.local.ino, recordedAt: this.core.now() } : factsOf(a.local, this.core.now())),
      status: 'synced',
      lastSyncedAt: this.core.now(),
    })
    this.core.notify(true)
  }

  /** Moved on the drive: the local item is renamed into the new place, if the place is free and the item unchanged. */
  private async moveLocal(a: Of<'moveLocal'>): Promise<void> {
    const from = a.local.absolutePath
    const to = absolute(this.tree, a.to)
    try {
      const st = await this.core.fs.lstat(from)
      if (st.isDirectory !== a.local.isFolder || (!st.isDirectory && (st.size !== a.local.size || (st.mtime ?? 0) !== a.local.mtime))) return
      if (await this.core.fs.lstat(to).then(() => true, () => false)) return
      await this.core.fs.mkdir(parentOf(to))
      await this.core.fs.rename(from, to)
    } catch (error) {
      console.warn('[SyncEngine] Could not follow the move of ' + a.from + ' on the drive:', error)
      return
    }
    if (!this.scope.live()) return
    this.rekey(a.from, a.to, {
      ...a.entry,
      relativePath: keyOf(this.tree, a.to),
      remoteId: a.remote.id,
      remoteParentId: a.remote.parent_id ?? this.tree.remoteRootId ?? null,
      remoteUpdatedAt: a.remote.updated_at ?? a.entry.remoteUpdatedAt,
      status: 'synced',
      lastSyncedAt: this.core.now(),
    })
    this.core.notify(true)
  }

  private async deleteRemote(key: string, entry: SyncManifestEntry, remote: DriveEntry): Promise<void> {
    const id = entry.remoteId ?? remote.id
    try {
      // To the drive's trash, never permanently: a deletion there stays recoverable.
      await this.core.drive.trash([id])
      const k = keyOf(this.tree, key)
      unrecord(this.core, this.scope, k)
      if (entry.isFolder) for (const e of this.core.manifest.listEntries()) if (within(e.relativePath, k)) unrecord(this.core, this.scope, e.relativePath)
    } catch (error) {
      console.error('[SyncEngine] Failed to delete remote entry ' + key + ' (ID: ' + id + '):', error)
    }
  }

  /**
   * A local file or folder that sync removes goes to the user's trash, never
   * to unlink, and only while it is still what was synced: a file changed
   * since the scan, or a folder holding anything not known to be synced, stays.
   */
  private async deleteLocal(key: string, entry: SyncManifestEntry, expect: LocalScanItem, inside: Of<'deleteLocal'>[]): Promise<void> {
    const path = expect.absolutePath
    try {
      const st = await this.core.fs.lstat(path)
      if (st.isSymlink || st.isDirectory !== entry.isFolder) return
      if (!st.isDirectory && (st.size !== expect.size || (st.mtime ?? 0) !== expect.mtime)) return
      if (st.isDirectory && !(await this.folderStillSynced(path, inside))) return
      await this.core.fs.trash(path)
      const k = keyOf(this.tree, key)
      unrecord(this.core, this.scope, k)
      if (entry.isFolder) for (const e of this.core.manifest.listEntries()) if (within(e.relativePath, k)) unrecord(this.core, this.scope, e.relativePath)
    } catch (error) {
      console.error('[SyncEngine] Failed to delete local file ' + key + ':', error)
      this.attention(key, 'trashFailed', messageOf(error))
    }
  }

  /** Every file below the folder is one the plan removes, unchanged since the scan; nothing new arrived. */
  private async folderStillSynced(path: string, inside: Of<'deleteLocal'>[]): Promise<boolean> {
    const expected = new Map(inside.map((a) => [a.expect.absolutePath, a]))
    const walk = async (dir: string): Promise<boolean> => {
      for (const e of await this.core.fs.readDir(dir)) {
        const child = `${dir}/${e.name}`
        const a = expected.get(child)
        if (!a) return false
        if (e.isDirectory) {
          if (!(await walk(child))) return false
        } else {
          const st = await this.core.fs.lstat(child)
          if (st.isSymlink || st.size !== a.expect.size || (st.mtime ?? 0) !== a.expect.mtime) return false
        }
      }
      return true
    }
    return walk(path)
  }
}
