// Deciding what a pass does. One row per path of (remote, manifest entry,
// local item); each row gives at most one action. Pure: no I/O, no clock
// (the moment of the pass comes in as `now`).
//
// The invariants:
// - a file that is not known to be synced and unchanged is never deleted, on
//   either side;
// - content decides: two files are one only when their hashes match, and a
//   file whose facts may hide an edit is hashed before it counts as unchanged;
// - a version the other side never held is never overwritten.

import type {
  DriveEntry,
  LocalScanItem,
  RemoteTreeItem,
  SafetyBrakeSettings,
  ScanResult,
  SyncDirection,
  SyncManifestEntry,
} from './types'

/**
 * A file whose modification time lies this close to the moment its record
 * was taken may have been written again within the same tick of the clock:
 * its facts prove nothing and its content is hashed (git's racy timestamps).
 */
export const RACY_MS = 2000

export type SyncAction =
  | { kind: 'createLocalFolder'; key: string; remote: DriveEntry }
  | { kind: 'createRemoteFolder'; key: string; local: LocalScanItem }
  /** Both sides hold the same content: recorded as synced, nothing moves. */
  | { kind: 'adopt'; key: string; remote: DriveEntry; local: LocalScanItem; hash?: string }
  /** Unchanged, but the record's facts are stale (a hash proved the content the same). */
  | { kind: 'refreshEntry'; key: string; remote: DriveEntry; local: LocalScanItem; hash?: string }
  | { kind: 'forget'; key: string }
  /** `expect` is what may be replaced: null means nothing may stand at the path. */
  | { kind: 'download'; key: string; remote: DriveEntry; expect: LocalScanItem | null }
  /** `replaces` is the drive entry the new content takes the place of. */
  | { kind: 'upload'; key: string; local: LocalScanItem; replaces: DriveEntry | null; hash?: string }
  /**
   * Two versions under one name, neither held by the other side. `uploadCopy`
   * false (a download-only pair): the local version is only moved aside.
   */
  | { kind: 'conflict'; key: string; remote: DriveEntry; local: LocalScanItem; uploadCopy: boolean }
  | { kind: 'moveRemote'; from: string; to: string; entry: SyncManifestEntry; remote: DriveEntry; local: LocalScanItem }
  /** Moved on the drive: the local item follows, by the entry's id. */
  | { kind: 'moveLocal'; from: string; to: string; entry: SyncManifestEntry; remote: DriveEntry; local: LocalScanItem }
  | { kind: 'deleteRemote'; key: string; entry: SyncManifestEntry; remote: DriveEntry }
  | { kind: 'deleteLocal'; key: string; entry: SyncManifestEntry; expect: LocalScanItem }

export type HeldReason =
  | 'unknown'
  | 'ignored'
  | 'nameClash'
  | 'badName'
  | 'typeChange'
  | 'notSelected'
  /** A deletion on the drive that the user's answer to the brake did not cover. */
  | 'notConfirmed'

export interface Held {
  key: string
  why: HeldReason
}

export type Plan =
  | { kind: 'skip'; why: 'listingIncomplete' | 'rootOrMarkerMissing' }
  | { kind: 'brake'; count: number; files: number; folders: number; totalBefore: number; deletedPaths: string[] }
  | { kind: 'run'; actions: SyncAction[]; held: Held[]; badges: { key: string; status: 'synced' | 'conflict' }[] }

export interface PlanInput {
  tree: { kind: 'root' } | { kind: 'pair'; direction: SyncDirection }
  listing: { items: RemoteTreeItem[]; complete: boolean }
  scan: ScanResult
  /** This tree's entries, keyed by the path inside the tree. */
  entries: Map<string, SyncManifestEntry>
  /** Whether the local folder and (for the root) its marker are there. */
  rootPresent: boolean
  selective?: { excludedRootFolderNames: ReadonlySet<string> }
  safetyBrake?: SafetyBrakeSettings
  /** The paths the user confirmed deleting on the drive, for this pass only. */
  approvedDeletions?: ReadonlySet<string>
  isIgnored(key: string): boolean
  /** Content hashes of local files, for the keys `wantedHashes` named (one that could not be read is in `scan.unknown`). */
  hashes?: ReadonlyMap<string, string>
  /** The moment of the pass (for the racy rule); without it every record counts as racy. */
  now?: number
}

export interface Row {
  key: string
  remote?: DriveEntry
  entry?: SyncManifestEntry
  local?: LocalScanItem
  /** The key as the drive tells names apart (see foldKey), for rows present on either side. */
  fold?: string
}

/**
 * The drive's listing, the scan and the record joined into one row per path.
 * A pass joins them once: the hash check and the planner both read the rows
 * (the planner adds its own for unreadable paths and name clashes).
 */
export interface PassRows {
  rows: Map<string, Row>
  /** Paths the drive lists more than once. */
  listedTwice: Set<string>
}

export function joinRows(input: Pick<PlanInput, 'listing' | 'scan' | 'entries'>): PassRows {
  const rows = new Map<string, Row>()
  const listedTwice = new Set<string>()
  for (const item of input.listing.items) {
    const r = rows.get(item.relPath)
    if (!r) rows.set(item.relPath, { key: item.relPath, remote: item.entry })
    else if (r.remote) listedTwice.add(item.relPath)
  }
  for (const item of input.scan.items) {
    const r = rows.get(item.relativePath)
    if (r) r.local = item
    else rows.set(item.relativePath, { key: item.relativePath, local: item })
  }
  for (const [key, entry] of input.entries) {
    const r = rows.get(key)
    if (r) r.entry = entry
    else rows.set(key, { key, entry })
  }
  return { rows, listedTwice }
}

export function isRemoteFolder(entry: DriveEntry): boolean {
  if (entry.type === 'folder') return true
  const counted = 'folders_count' in entry || 'files_count' in entry
  return counted && !('extension' in entry) && !(typeof entry.size === 'number' && entry.size > 0)
}

const parentOf = (key: string) => {
  const i = key.lastIndexOf('/')
  return i < 0 ? '' : key.slice(0, i)
}
const baseName = (key: string) => key.slice(key.lastIndexOf('/') + 1)
const depthOf = (key: string) => key.split('/').length
/**
 * Names the drive tells apart only by this form: composed and without regard
 * to case, in the same folder. A name already in that form is its own key.
 */
const foldKey = (key: string) => {
  const i = key.lastIndexOf('/')
  const name = key.slice(i + 1)
  const folded = name.normalize('NFC').toLowerCase()
  return folded === name ? key : key.slice(0, i + 1) + folded
}
const sameId = (a: unknown, b: unknown) => a !== null && a !== undefined && b !== null && b !== undefined && (a === b || String(a) === String(b))

const encoder = new TextEncoder()

/**
 * Whether a name takes more than the 255 bytes a name may have. A UTF-16
 * unit takes at most three bytes, so only a long name is encoded to tell
 * (every name of a pass is asked).
 */
export function nameTooLong(name: string): boolean {
  return name.length > 85 && encoder.encode(name).length > 255
}

/** Why the drive cannot hold a local name, or null when it can. */
export function localNameProblem(name: string): string | null {
  if (name.includes('\\')) return 'separator'
  if (name.trim() !== name) return 'blank'
  if (nameTooLong(name)) return 'tooLong'
  return null
}

const remoteHash = (remote: DriveEntry): string | null => {
  const h = typeof remote.hash === 'string' ? remote.hash.toLowerCase() : null
  return h && /^[0-9a-f]{64}$/.test(h) ? h : null
}

export function remoteChanged(entry: SyncManifestEntry | undefined, remote: DriveEntry): boolean {
  if (!entry) return false
  if (entry.remoteId !== null && entry.remoteId !== undefined && !sameId(entry.remoteId, remote.id)) {
    // Another entry under the name, with the content last synced: no change of content.
    const h = remoteHash(remote)
    return !(h && entry.hash && h === entry.hash)
  }
  if (isRemoteFolder(remote)) return false
  if ((entry.remoteUpdatedAt ?? '') === (remote.updated_at ?? '')) return false
  // A rename or a move touches the time, not the content.
  const h = remoteHash(remote)
  return !(h && entry.hash && h === entry.hash)
}

/**
 * What the local facts say of a file against its record: `clean` (nothing
 * can have changed), `changed` (the size differs), or `suspect` (only the
 * content can tell: the time, inode or change time moved, or the record was
 * taken too close to the file's last write).
 */
export function localFacts(entry: SyncManifestEntry, local: LocalScanItem, now: number | undefined): 'clean' | 'changed' | 'suspect' {
  if (local.size !== entry.localSize) return 'changed'
  const timeMoved = entry.mtimeNs && local.mtimeNs ? entry.mtimeNs !== local.mtimeNs : local.mtime !== entry.localMtime
  if (timeMoved) return 'suspect'
  if (entry.ino && local.ino && entry.ino !== local.ino) return 'suspect'
  if (entry.ctimeNs && local.ctimeNs && entry.ctimeNs !== local.ctimeNs) return 'suspect'
  if (entry.recordedAt === undefined || now === undefined || local.mtime + RACY_MS >= entry.recordedAt) return 'suspect'
  return 'clean'
}

/** The content a record stands for: its own hash, or the drive's while the drive is unchanged. */
function recordedHash(r: Row): string | null {
  if (r.entry?.hash) return r.entry.hash
  return r.remote && r.entry && !remoteChanged(r.entry, r.remote) && sameId(r.entry.remoteId, r.remote.id) ? remoteHash(r.remote) : null
}

/**
 * The local files whose content must be known before the pass can be
 * planned: those whose facts cannot tell, those that may be the same file as
 * the drive's under the same name, and moves that no inode confirms.
 */
export function wantedHashes(input: Omit<PlanInput, 'hashes'>, joined: PassRows = joinRows(input)): string[] {
  const { rows } = joined
  const wanted = new Set<string>()
  // Sizes of synced files missing here: a new file of such a size may be one of them, moved.
  const sourceSizes = new Set<number>()
  for (const r of rows.values()) if (r.entry && !r.entry.isFolder && !r.local && r.remote) sourceSizes.add(r.entry.localSize)
  for (const row of rows.values()) {
    const local = row.local
    if (!local || local.isFolder) continue
    const key = row.key
    const e = row.entry
    const r = row.remote
    if (e) {
      if (local.size === e.localSize && localFacts(e, local, input.now) === 'suspect') wanted.add(key)
      // Changed here and there: the same new content on both sides is no conflict.
      else if (r && typeof r.size === 'number' && r.size === local.size && remoteChanged(e, r)) wanted.add(key)
    } else if (r) {
      if (!isRemoteFolder(r) && typeof r.size === 'number' && r.size === local.size) wanted.add(key)
    } else if (sourceSizes.has(local.size)) wanted.add(key)
  }
  return [...wanted]
}

/** `joined`: the rows of this input, when the pass joined them already (the planner adds to them). */
export function planPass(input: PlanInput, joined?: PassRows): Plan {
  const { tree, listing, scan, entries } = input
  if (!input.rootPresent && entries.size > 0) return { kind: 'skip', why: 'rootOrMarkerMissing' }
  if (!listing.complete) return { kind: 'skip', why: 'listingIncomplete' }
  const hashes = input.hashes ?? new Map<string, string>()

  const direction: SyncDirection = tree.kind === 'pair' ? tree.direction : 'two_way'
  const { rows, listedTwice } = joined ?? joinRows(input)
  const row = (key: string) => {
    let r = rows.get(key)
    if (!r) rows.set(key, (r = { key }))
    return r
  }
  const clashes = new Set<string>(scan.clashes ?? [])
  for (const key of listedTwice) clashes.add(key)
  // An unreadable path is a row of its own, so the folder holding it is never
  // taken for empty.
  for (const key of scan.unknown) if (key) row(key)
  for (const key of clashes) row(key)

  // -- rows left out of every decision -------------------------------------
  const unknown = scan.unknown
  const allUnknown = unknown.includes('')
  const unknownSet = new Set(unknown)
  const underUnknown = (key: string) => {
    if (allUnknown) return true
    if (unknownSet.size === 0) return false
    for (let k = key; k; k = parentOf(k)) if (unknownSet.has(k)) return true
    return false
  }
  const held: Held[] = []
  const heldKeys = new Set<string>()
  const hold = (key: string, why: HeldReason) => {
    held.push({ key, why })
    heldKeys.add(key)
  }
  // The drive tells names apart without regard to case or composed form: a
  // name present here that lands on another present one cannot go up without
  // taking the other's place. A file renamed only in case is no clash: its
  // old name is gone here, and the move below renames it on the drive.
  // Only names that share a folded form make a group (nearly every name has its own).
  const firstOfFold = new Map<string, Row>()
  const folded = new Map<string, Row[]>()
  for (const r of rows.values()) {
    if (!r.local && !r.remote) continue
    const f = (r.fold = foldKey(r.key))
    const first = firstOfFold.get(f)
    if (!first) firstOfFold.set(f, r)
    else {
      const list = folded.get(f)
      if (list) list.push(r)
      else folded.set(f, [first, r])
    }
  }
  const clashesByCase = (r: Row) => {
    const group = r.fold === undefined ? undefined : folded.get(r.fold)
    if (!group) return false
    const present = group.filter((g) => g.local)
    const onDrive = group.filter((g) => g.remote)
    // Two present here, or one here beside another name on the drive that is not its own old name.
    if (present.length > 1) return !!r.local
    if (!r.local || r.remote) return false
    return onDrive.some((g) => g !== r && !(g.entry && isSynced(g.entry) && !g.local))
  }
  for (const r of rows.values()) {
    const k = r.key
    if (underUnknown(k)) hold(k, 'unknown')
    else if (input.isIgnored(k)) hold(k, 'ignored')
    else if (clashes.has(k) || clashesByCase(r)) hold(k, 'nameClash')
    else if (r.local && !r.remote && localNameProblem(baseName(k))) hold(k, 'badName')
    else if (input.selective && isUnselected(k, r, input.selective.excludedRootFolderNames)) hold(k, 'notSelected')
    else if (r.remote && r.local && isRemoteFolder(r.remote) !== r.local.isFolder) hold(k, 'typeChange')
  }
  // Beneath a held folder nothing is decided either (a clash or type change
  // on a folder makes its contents ambiguous as well).
  if (heldKeys.size) {
    const prefixes = new Set(heldKeys)
    for (const r of rows.values()) {
      if (heldKeys.has(r.key)) continue
      for (let k = parentOf(r.key); k; k = parentOf(k)) {
        if (prefixes.has(k)) {
          hold(r.key, 'unknown')
          break
        }
      }
    }
  }
  const live: Row[] = []
  for (const r of rows.values()) if (!heldKeys.has(r.key)) live.push(r)
  const ctx: Ctx = { hashes, now: input.now, direction }

  // -- moves, found before any deletion ---------------------------------------
  const actions: SyncAction[] = []
  const consumed = new Set<string>()
  if (direction === 'two_way') {
    detectRemoteMoves(live, rows, consumed, actions, ctx)
    if (tree.kind === 'root') detectLocalMoves(live, rows, consumed, actions, ctx)
  }

  // -- the safety brake (root only) --------------------------------------------
  const approved = input.approvedDeletions
  const missingHere = (r: Row) => !!r.remote && !r.local && isSynced(r.entry) && !consumed.has(r.key) && !remoteChanged(r.entry, r.remote)
  if (tree.kind === 'root' && input.safetyBrake?.enabled && !approved) {
    // Paths missing here that the pass would delete on the drive: moved
    // ones and ones changed on the drive since (downloaded again) are not.
    const deleted = live.filter(missingHere)
    const total = entries.size
    const b = input.safetyBrake
    if (deleted.length > 0 && total > 0) {
      if (deleted.length >= b.maxDeletedFilesThreshold || (deleted.length / total) * 100 >= b.maxDeletedPercentThreshold) {
        const folders = deleted.filter((r) => r.entry!.isFolder).length
        return {
          kind: 'brake',
          count: deleted.length,
          files: deleted.length - folders,
          folders,
          totalBefore: total,
          deletedPaths: deleted.map((r) => r.key),
        }
      }
    }
  }
  if (approved) {
    // After the brake, the drive loses exactly what the user saw listed.
    for (const r of live) if (missingHere(r) && !approved.has(r.key)) hold(r.key, 'notConfirmed')
  }
  const liveNow = live.filter((r) => !heldKeys.has(r.key))

  // -- one decision per row ------------------------------------------------------
  const decided = new Map<string, SyncAction | null>()
  const folders: Row[] = []
  for (const r of liveNow) {
    if (consumed.has(r.key)) continue
    const isFolder = r.remote ? isRemoteFolder(r.remote) : r.local ? r.local.isFolder : !!r.entry?.isFolder
    if (isFolder && ((r.remote && !r.local) || (!r.remote && r.local))) {
      folders.push(r) // decided below, once their contents are
      continue
    }
    decided.set(r.key, decideRow(r, ctx))
  }

  // A folder missing on one side goes only when everything below it goes too.
  // What the ignore rules hide goes with a folder trashed on the drive (it
  // stays in the drive's trash), never with one removed here.
  const children = new Map<string, string[]>()
  for (const r of folders.length ? rows.values() : []) {
    const p = parentOf(r.key)
    if (r.key === p) continue
    let list = children.get(p)
    if (!list) children.set(p, (list = []))
    list.push(r.key)
  }
  const ignoredOnDriveOnly = (key: string) => held.some((h) => h.key === key && h.why === 'ignored') && !rows.get(key)!.local
  folders.sort((a, b) => depthOf(b.key) - depthOf(a.key))
  for (const r of folders) {
    const goes = (kind: 'deleteRemote' | 'deleteLocal') =>
      (children.get(r.key) ?? []).every((c) => {
        if (consumed.has(c)) return kind === 'deleteRemote' ? !rows.get(c)!.local : false
        if (heldKeys.has(c)) return kind === 'deleteRemote' && ignoredOnDriveOnly(c)
        const a = decided.get(c)
        return a === null ? !rows.get(c)!.local && !rows.get(c)!.remote : a?.kind === kind || a?.kind === 'forget'
      })
    let action: SyncAction | null = null
    if (r.remote && !r.local) {
      if (direction === 'upload_only') action = null
      else if (isSynced(r.entry) && direction === 'two_way' && goes('deleteRemote'))
        action = { kind: 'deleteRemote', key: r.key, entry: r.entry, remote: r.remote }
      else action = { kind: 'createLocalFolder', key: r.key, remote: r.remote }
    } else if (r.local && !r.remote) {
      if (direction === 'download_only') action = null
      else if (isSynced(r.entry) && r.entry.remoteId != null && direction === 'two_way' && goes('deleteLocal'))
        action = { kind: 'deleteLocal', key: r.key, entry: r.entry, expect: r.local }
      else action = { kind: 'createRemoteFolder', key: r.key, local: r.local }
    }
    decided.set(r.key, action)
  }

  for (const a of decided.values()) if (a) actions.push(a)

  // Badges: a file that stays as it is shows it is synced; one held back shows it is not.
  const badges: { key: string; status: 'synced' | 'conflict' }[] = []
  for (const r of rows.values()) {
    const l = r.local
    if (!l || l.isFolder) continue
    if (heldKeys.has(r.key)) {
      const why = held.find((h) => h.key === r.key)?.why
      if ((why === 'nameClash' || why === 'badName' || why === 'typeChange') && l.badge !== 'conflict') badges.push({ key: r.key, status: 'conflict' })
      continue
    }
    const a = decided.get(r.key)
    const stays = a === null || a?.kind === 'adopt' || a?.kind === 'refreshEntry'
    if (stays && r.remote && (a || isSynced(r.entry)) && l.badge !== 'synced') badges.push({ key: r.key, status: 'synced' })
  }
  return { kind: 'run', actions, held, badges }
}

interface Ctx {
  hashes: ReadonlyMap<string, string>
  now: number | undefined
  direction: SyncDirection
}

const isSynced = (e: SyncManifestEntry | undefined): e is SyncManifestEntry => !!e && e.status === 'synced'

/**
 * Whether the local file differs from what was last synced. A suspect file
 * is decided by its hash; without one (none recorded) a moved time counts
 * as an edit.
 */
function localChanged(r: Row, ctx: Ctx): boolean {
  const { entry, local } = r
  if (!entry || !local) return true
  if (local.isFolder) return false
  const facts = localFacts(entry, local, ctx.now)
  if (facts !== 'suspect') return facts === 'changed'
  const h = ctx.hashes.get(r.key)
  const rec = recordedHash(r)
  if (h && rec) return h !== rec
  return local.mtime !== entry.localMtime || (entry.mtimeNs !== undefined && entry.mtimeNs !== local.mtimeNs)
}

/** A file row, or a folder present on both sides or on neither. */
function decideRow(r: Row, ctx: Ctx): SyncAction | null {
  const { key, remote, entry, local } = r
  const direction = ctx.direction
  const h = ctx.hashes.get(key)
  if (remote && local) {
    if (local.isFolder) {
      if (!entry) return direction === 'upload_only' ? null : { kind: 'adopt', key, remote, local }
      if (!sameId(entry.remoteId, remote.id) || entry.status !== 'synced') return { kind: 'refreshEntry', key, remote, local }
      return null
    }
    if (!entry) {
      // The same content on both sides is one file; anything else is two versions.
      if (h && h === remoteHash(remote)) return direction === 'upload_only' ? null : { kind: 'adopt', key, remote, local, hash: h }
      if (direction === 'upload_only') return null
      if (direction === 'download_only') return { kind: 'conflict', key, remote, local, uploadCopy: false }
      return { kind: 'conflict', key, remote, local, uploadCopy: true }
    }
    const lc = localChanged(r, ctx)
    const rc = remoteChanged(entry, remote) || !sameId(entry.remoteId, remote.id)
    const refresh = (): SyncAction | null => {
      // Unchanged, but the record is stale: a failure to clear, facts a hash proved, or another id.
      const stale =
        entry.status !== 'synced' ||
        !sameId(entry.remoteId, remote.id) ||
        (entry.remoteUpdatedAt ?? '') !== (remote.updated_at ?? '') ||
        localFacts(entry, local, ctx.now) !== 'clean'
      return stale ? { kind: 'refreshEntry', key, remote, local, hash: h ?? recordedHash(r) ?? undefined } : null
    }
    // Both ended up with the same content: nothing to move.
    if ((lc || rc) && h && h === remoteHash(remote)) return { kind: 'refreshEntry', key, remote, local, hash: h }
    if (direction === 'upload_only') return null
    if (direction === 'download_only') {
      if (rc && lc) return { kind: 'conflict', key, remote, local, uploadCopy: false }
      if (rc) return { kind: 'download', key, remote, expect: local }
      return lc ? null : refresh()
    }
    if (lc && rc) return { kind: 'conflict', key, remote, local, uploadCopy: true }
    if (rc) return { kind: 'download', key, remote, expect: local }
    if (lc) return { kind: 'upload', key, local, replaces: remote, hash: h }
    return refresh()
  }
  if (remote) {
    // Not here locally.
    if (direction === 'upload_only') return null
    if (isSynced(entry) && !remoteChanged(entry, remote)) {
      // Deleted here: a download-only pair brings it back, a two-way tree deletes it there.
      if (direction === 'two_way') return { kind: 'deleteRemote', key, entry, remote }
    }
    if (isRemoteFolder(remote)) return { kind: 'createLocalFolder', key, remote }
    return { kind: 'download', key, remote, expect: null }
  }
  if (local) {
    // Not on the drive.
    if (direction === 'download_only') return null
    if (isSynced(entry) && entry.remoteId != null && !localChanged(r, ctx)) {
      // Deleted there: an upload-only pair sends it again, a two-way tree removes it here.
      if (direction === 'two_way') return { kind: 'deleteLocal', key, entry, expect: local }
    }
    if (local.isFolder) return { kind: 'createRemoteFolder', key, local }
    return { kind: 'upload', key, local, replaces: null, hash: h }
  }
  return entry ? { kind: 'forget', key } : null
}

// -- move detection ----------------------------------------------------------------

const under = (rows: Map<string, Row>, prefix: string) => {
  const out: Row[] = []
  for (const r of rows.values()) if (r.key.startsWith(prefix + '/')) out.push(r)
  return out
}

/** Everything below a moved folder moved with it, at the same place inside. */
function consumeTree(rows: Map<string, Row>, consumed: Set<string>, from: string, to: string, side: 'local' | 'remote'): void {
  consumed.add(from)
  consumed.add(to)
  for (const r of under(rows, from)) if (r.entry) consumed.add(r.key)
  for (const r of under(rows, to)) {
    const old = rows.get(from + r.key.slice(to.length))
    const arrived = side === 'local' ? r.local && !r.remote : r.remote && !r.local
    if (old?.entry && arrived && !r.entry) consumed.add(r.key)
  }
}

/**
 * A path new locally whose content was synced at a path now missing locally
 * is a move: one request on the drive instead of an upload and a deletion.
 * The same inode (with the same size for a file) proves it; without an inode
 * a file must match in size, modification time and content, a same name
 * deciding between several, and a folder in its synced contents. Only a
 * single clear candidate counts.
 */
function detectLocalMoves(live: Row[], rows: Map<string, Row>, consumed: Set<string>, actions: SyncAction[], ctx: Ctx): void {
  const sources = live.filter((r) => !consumed.has(r.key) && r.remote && r.entry && !r.local && isSynced(r.entry) && !remoteChanged(r.entry, r.remote))
  const targets = live.filter((r) => !consumed.has(r.key) && r.local && !r.remote && !r.entry)
  if (!sources.length || !targets.length) return
  const move = (s: Row, t: Row) => {
    actions.push({ kind: 'moveRemote', from: s.key, to: t.key, entry: s.entry!, remote: s.remote!, local: t.local! })
    if (s.entry!.isFolder) consumeTree(rows, consumed, s.key, t.key, 'local')
    else {
      consumed.add(s.key)
      consumed.add(t.key)
    }
  }

  // By inode first, folders outermost first: a moved folder carries its contents.
  const byIno = new Map<string, Row[]>()
  for (const s of sources) {
    const ino = s.entry!.ino
    if (!ino) continue
    const list = byIno.get(ino)
    if (list) list.push(s)
    else byIno.set(ino, [s])
  }
  for (const t of [...targets].sort((a, b) => depthOf(a.key) - depthOf(b.key))) {
    if (consumed.has(t.key) || !t.local!.ino) continue
    const candidates = (byIno.get(t.local!.ino) ?? []).filter(
      (s) => !consumed.has(s.key) && s.entry!.isFolder === t.local!.isFolder && (t.local!.isFolder || s.entry!.localSize === t.local!.size) && !t.key.startsWith(s.key + '/'),
    )
    if (candidates.length === 1) move(candidates[0], t)
  }

  // Folders without an inode to go by: the same synced contents.
  const folderSources = sources.filter((r) => r.entry!.isFolder && !consumed.has(r.key))
  const folderTargets = targets.filter((r) => r.local!.isFolder && !consumed.has(r.key)).sort((a, b) => depthOf(a.key) - depthOf(b.key))
  if (folderSources.length && folderTargets.length) {
    const signature = (prefix: string, side: 'entry' | 'local') => {
      const parts: string[] = []
      for (const r of under(rows, prefix)) {
        const rel = r.key.slice(prefix.length + 1)
        if (side === 'entry' && r.entry && !r.local) parts.push(`${rel}|${r.entry.isFolder ? 'd' : `${r.entry.localSize}@${seconds(r.entry.localMtime)}`}`)
        if (side === 'local' && r.local && !r.remote && !r.entry) parts.push(`${rel}|${r.local.isFolder ? 'd' : `${r.local.size}@${seconds(r.local.mtime)}`}`)
      }
      return parts.sort().join('\n')
    }
    const bySig = new Map<string, Row[]>()
    for (const s of folderSources) {
      const sig = signature(s.key, 'entry')
      if (!sig) continue
      let list = bySig.get(sig)
      if (!list) bySig.set(sig, (list = []))
      list.push(s)
    }
    for (const t of folderTargets) {
      if (consumed.has(t.key)) continue
      const sig = signature(t.key, 'local')
      const candidates = (bySig.get(sig) ?? []).filter((s) => !consumed.has(s.key) && !t.key.startsWith(s.key + '/'))
      const named = candidates.filter((s) => baseName(s.key) === baseName(t.key))
      const pick = named.length === 1 ? named[0] : candidates.length === 1 ? candidates[0] : null
      if (sig && pick) move(pick, t)
    }
  }

  // Files without an inode match: size, time and content.
  const fileSources = sources.filter((r) => !r.entry!.isFolder && !consumed.has(r.key))
  const bySize = new Map<number, Row[]>()
  for (const s of fileSources) {
    let list = bySize.get(s.entry!.localSize)
    if (!list) bySize.set(s.entry!.localSize, (list = []))
    list.push(s)
  }
  for (const t of targets) {
    if (t.local!.isFolder || consumed.has(t.key)) continue
    const h = ctx.hashes.get(t.key)
    const candidates = (bySize.get(t.local!.size) ?? []).filter((s) => !consumed.has(s.key))
    // A move keeps the file's modification time; a new file that merely has
    // the old one's name and size does not, and must be uploaded.
    const timed = candidates.filter((s) => Math.abs(s.entry!.localMtime - t.local!.mtime) < 1000)
    const proven = timed.filter((s) => {
      const rec = recordedHash(s)
      return !rec || !h ? false : rec === h
    })
    const named = proven.filter((s) => baseName(s.key) === baseName(t.key))
    const pick = named.length === 1 ? named[0] : named.length === 0 && proven.length === 1 ? proven[0] : null
    if (pick) move(pick, t)
  }
}

/**
 * A drive entry that turned up at a new path under the id of a synced entry
 * whose local item still stands at the old path moved on the drive: the local
 * item is moved too, instead of being downloaded again and the old one
 * removed.
 */
function detectRemoteMoves(live: Row[], rows: Map<string, Row>, consumed: Set<string>, actions: SyncAction[], ctx: Ctx): void {
  const byId = new Map<string, Row>()
  for (const r of live) {
    if (r.entry && isSynced(r.entry) && r.entry.remoteId != null && r.local && !r.remote) byId.set(String(r.entry.remoteId), r)
  }
  if (!byId.size) return
  const arrivals = live.filter((r) => r.remote && !r.local && !r.entry).sort((a, b) => depthOf(a.key) - depthOf(b.key))
  for (const t of arrivals) {
    if (consumed.has(t.key)) continue
    const s = byId.get(String(t.remote!.id))
    if (!s || consumed.has(s.key) || t.key.startsWith(s.key + '/')) continue
    const folder = isRemoteFolder(t.remote!)
    if (folder !== s.local!.isFolder) continue
    // The local side must be what was synced: an edit here stays where it is.
    if (!folder && localChanged(s, ctx)) continue
    actions.push({ kind: 'moveLocal', from: s.key, to: t.key, entry: s.entry!, remote: t.remote!, local: s.local! })
    if (folder) consumeTree(rows, consumed, s.key, t.key, 'remote')
    else {
      consumed.add(s.key)
      consumed.add(t.key)
    }
  }
}

function isUnselected(key: string, r: Row, excluded: ReadonlySet<string>): boolean {
  const top = key.split('/')[0]
  if (excluded.has(top.toLowerCase())) return true
  // Files at the top of the drive are not synced in selective mode, on either side.
  if (!key.includes('/')) {
    const folder = r.remote ? isRemoteFolder(r.remote) : r.local ? r.local.isFolder : !!r.entry?.isFolder
    return !folder
  }
  return false
}

const seconds = (ms: number) => Math.round(ms / 1000)
